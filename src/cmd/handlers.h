// The command handlers. Each works in its context's working folder, writes
// to its context's streams and returns an Outcome to Execute.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "cmd/command.h"
#include "cmd/context.h"
#include "manifest/manifest.h"

namespace norvane::cmd {

using Args = std::vector<std::string>;

// A space project as the manifest-bound handlers open it.
struct Project {
  std::string root;                   // the context's working folder ("" if unknown)
  manifest::SpaceManifest manifest;  // space.manifest.json, read
};

// The opening every manifest-bound handler shares: the working folder must
// hold space.manifest.json and it must read. On failure the error line is
// already printed on `ctx.out` ("No space.manifest.json found in current directory" or the
// reader's message) and the handler returns Exit::kReported.
std::optional<Project> OpenProject(const Context& ctx);

// The manifest's rules, as validate checks them. When some fail, prints the
// error line "Manifest validation failed:" and one "  - <rule>" line for each
// on `ctx.out`, and returns false.
bool ManifestValid(const Context& ctx, const manifest::SpaceManifest& m);

// The login a command acts with in `ctx`: NORVANE_TOKEN (and NORVANE_PORTAL)
// from its environment, else the file under its home folder.
sys::Result<auth::Credentials> ActiveLogin(const Context& ctx);

Outcome RunScaffold(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunBuild(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunDev(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunInstall(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunValidate(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunCheck(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunPublish(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunUpdate(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunClean(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunLogin(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunLogout(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunWhoami(const Context& ctx, const Command& cmd, const Args& args);
Outcome RunSchema(const Context& ctx, const Command& cmd, const Args& args);

}  // namespace norvane::cmd
