// The command handlers. Each works in the current working folder and returns
// an Outcome to Execute.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "manifest/manifest.h"

namespace norvane::cmd {

using Args = std::vector<std::string>;

// A space project as the manifest-bound handlers open it.
struct Project {
  std::string root;                   // the current working folder ("" if unknown)
  manifest::SpaceManifest manifest;  // space.manifest.json, read
};

// The opening every manifest-bound handler shares: the current folder must
// hold space.manifest.json and it must read. On failure the error line is
// already printed ("No space.manifest.json found in current directory" or the
// reader's message) and the handler returns Exit::kReported.
std::optional<Project> OpenProject();

// The manifest's rules, as validate checks them. When some fail, prints the
// error line "Manifest validation failed:" and one "  - <rule>" line for each,
// and returns false.
bool ManifestValid(const manifest::SpaceManifest& m);

Outcome RunScaffold(const Command& cmd, const Args& args);
Outcome RunBuild(const Command& cmd, const Args& args);
Outcome RunDev(const Command& cmd, const Args& args);
Outcome RunInstall(const Command& cmd, const Args& args);
Outcome RunValidate(const Command& cmd, const Args& args);
Outcome RunCheck(const Command& cmd, const Args& args);
Outcome RunPublish(const Command& cmd, const Args& args);
Outcome RunUpdate(const Command& cmd, const Args& args);
Outcome RunClean(const Command& cmd, const Args& args);
Outcome RunLogin(const Command& cmd, const Args& args);
Outcome RunLogout(const Command& cmd, const Args& args);
Outcome RunWhoami(const Command& cmd, const Args& args);

}  // namespace norvane::cmd
