// The command handlers. Each works in its project's folder (or the working
// folder, for those that open no project), writes to its context's streams
// and returns an Outcome to Execute.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "cmd/command.h"
#include "cmd/context.h"
#include "manifest/manifest.h"
#include "sys/desktop.h"

namespace norvane::cmd {

using Args = std::vector<std::string>;

// A space project as the manifest-bound handlers open it.
struct Project {
  std::string root;                   // the project's folder, as LocateProject found it ("" if unknown)
  manifest::SpaceManifest manifest;  // space.manifest.json, read
};

// The nearest folder from `start` up that holds space.manifest.json: `start`
// itself, then each parent by name (links are not resolved) up to the
// file-system root. A walk that reaches the folder `home` stops before it, so
// that a stray manifest in the home folder does not claim every folder under
// it; `start` itself is always looked at. nullopt when none holds one.
std::optional<std::string> FindProjectRoot(const std::string& start, const std::string& home);

// Whether a command needs space.manifest.json to find its project.
enum class ManifestNeed { kRequired, kOptional };

// The folder of the project a command works on. With --path/-C: that folder,
// relative to the working folder, which must hold space.manifest.json. Else
// the working folder when it holds one, or the nearest folder above it that
// does (FindProjectRoot), announced on the info line "Using project at <dir>".
// When none does: kOptional gives the working folder; kRequired prints
// `missing` as the error line and a hint naming --path. Every failure prints
// its error line on `ctx.out` and gives nullopt.
std::optional<std::string> LocateProject(const Context& ctx, std::string_view missing, ManifestNeed need);

// The opening every manifest-bound handler shares: LocateProject finds the
// project and its space.manifest.json must read. On failure the error line is
// already printed on `ctx.out` ("No space.manifest.json found in current directory" or the
// reader's message) and the handler returns Exit::kReported.
std::optional<Project> OpenProject(const Context& ctx);

// The manifest's rules, as validate checks them. When some fail, prints the
// error line "Manifest validation failed:" and one "  - <rule>" line for each
// on `ctx.out`, and returns false.
bool ManifestValid(const Context& ctx, const manifest::SpaceManifest& m);

// Go's bin folder from the output of `go env GOBIN GOPATH` (one value a
// line): GOBIN when set, else the first GOPATH entry (entries apart by the
// list separator of `rules`) followed by "/bin"; "" when neither is set.
std::string GoBinFromEnv(std::string_view go_env, sys::DesktopRules rules = sys::kDesktopRules);

// The login a command acts with in `ctx`: NORVANE_TOKEN (and NORVANE_PORTAL)
// from its environment, else the file under its home folder.
base::Result<auth::Credentials> ActiveLogin(const Context& ctx);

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
