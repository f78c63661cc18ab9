// The git steps of a publish: looking at the repository before the upload,
// committing and pushing a version bump, tagging the published version.
// Git runs in the project folder and never prompts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvane::publish {

// What git printed (standard output and error together) and how it ended.
struct GitResult {
  std::string output;
  base::Status status;
};

// Runs git with `args` in `dir`. Git never prompts: there is nobody to answer
// on standard input, and a prompt on the terminal would hold the tool up.
GitResult RunGit(const std::string& dir, const std::vector<std::string>& args);

// `git status --porcelain`: fails outside a repository or without git; the
// output lists the uncommitted changes.
GitResult RepositoryStatus(const std::string& root);

// Whether the tag `tag` exists in the repository.
bool TagExists(const std::string& root, const std::string& tag);

// Whether HEAD is on a branch (not detached), which a release commit needs.
bool OnBranch(const std::string& root);

// The steps that commit the rewritten version files `changed` for `version`,
// as (step name, git arguments): "add", then "commit".
std::vector<std::pair<std::string, std::vector<std::string>>> ReleaseCommitSteps(
    const std::vector<std::string>& changed, const std::string& version);

// `git push` of the current branch.
GitResult PushBranch(const std::string& root);

// `git tag <tag>`, and `git push origin <tag>`.
GitResult Tag(const std::string& root, const std::string& tag);
GitResult PushTag(const std::string& root, const std::string& tag);

}  // namespace norvane::publish
