#include "publish/git.h"

#include <fmt/format.h>

#include "sys/process.h"

namespace norvane::publish {

GitResult RunGit(const std::string& dir, const std::vector<std::string>& args) {
  sys::Finished done = sys::Process("git")
                           .Args(args)
                           .Dir(dir)
                           .Env("GIT_TERMINAL_PROMPT=0")
                           .Stdout(sys::Stream::kCapture)
                           .Stderr(sys::Stream::kStdout)
                           .Run();
  return GitResult{std::move(done.out), std::move(done.status)};
}

GitResult RepositoryStatus(const std::string& root) { return RunGit(root, {"status", "--porcelain"}); }

bool TagExists(const std::string& root, const std::string& tag) {
  return RunGit(root, {"rev-parse", tag}).status.has_value();
}

bool OnBranch(const std::string& root) { return RunGit(root, {"symbolic-ref", "-q", "HEAD"}).status.has_value(); }

std::vector<std::pair<std::string, std::vector<std::string>>> ReleaseCommitSteps(
    const std::vector<std::string>& changed, const std::string& version) {
  std::vector<std::string> add = {"add"};
  add.insert(add.end(), changed.begin(), changed.end());
  return {{"add", add}, {"commit", {"commit", "-m", fmt::format("release: v{}", version)}}};
}

GitResult PushBranch(const std::string& root) { return RunGit(root, {"push"}); }

GitResult Tag(const std::string& root, const std::string& tag) { return RunGit(root, {"tag", tag}); }

GitResult PushTag(const std::string& root, const std::string& tag) { return RunGit(root, {"push", "origin", tag}); }

}  // namespace norvane::publish
