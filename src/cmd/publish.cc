// `publish`: packs the project's source, uploads it for the portal to build
// and review, and looks after the version and its git tag around that.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/credentials.h"
#include "base/safe_text.h"
#include "base/text.h"
#include "cmd/handlers.h"
#include "cmd/report.h"
#include "publish/git.h"
#include "publish/pack.h"
#include "publish/publish.h"
#include "sys/fs.h"
#include "sys/remove.h"
#include "sys/signals.h"
#include "ui/form.h"
#include "ui/spinner.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

constexpr const char* kNoTerminal = "no terminal to ask on — pass --yes to publish without questions";

using publish::GitResult;

void Dim(std::string_view text) { ui::Print(ui::DimStyle.Render(text) + "\n"); }

// Text from outside the tool (the portal's answers, the login's user, the
// manifest of a cloned project, file names in errors) as it may be shown.
std::string Safe(std::string_view text) { return base::TerminalSafe(text); }

// An error whose message may carry outside text, made safe to show; for the
// spinner's failure line as well as the final error line.
base::Error Shown(const base::Error& e) { return base::Error(Safe(e.message())); }

// Prints git's own words under a status line: indented, dimmed, safe, and
// without the blanks git pads the remote's lines with.
void PrintGitOutput(const GitResult& git) {
  std::string text(base::TrimSpace(base::TerminalSafe(git.output, base::LineEnds::kKeep)));
  if (text.empty() && !git.status) text = Safe(git.status.error().message());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    Dim("  " + line);
    start = end + 1;
  }
}

// The space's name and version, and the portal and author when logged in.
void PrintSummary(const manifest::SpaceManifest& m, const auth::Credentials* creds) {
  ui::Print("\n");
  ui::Print(fmt::format("  Space:   {}\n", ui::AccentStyle.Render(Safe(m.Name))));
  ui::Print(fmt::format("  Version: {}\n", ui::AccentStyle.Render(Safe("v" + m.Version))));
  if (creds != nullptr) {
    ui::Print(fmt::format("  Server:  {}\n", ui::DimStyle.Render(Safe(creds->Portal))));
    if (creds->User) ui::Print(fmt::format("  Author:  {}\n", ui::DimStyle.Render(Safe(creds->User->Name))));
  }
  ui::Print("\n");
}

// The archive, deleted on every way out of the handler.
struct TempArchive {
  std::string path;
  TempArchive() = default;
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive() {
    if (!path.empty()) (void)sys::RemoveFile(path);
  }
};

// `--dry-run`: the files the packer takes, their total against the limit,
// the archive's size and the summary; nothing leaves the machine.
Outcome DryRun(const Context& ctx, const Project& project) {
  struct Listed {
    std::string name;
    int64_t size;
  };
  std::vector<Listed> files;
  int64_t total = 0;
  bool over = false;
  base::Status walked = publish::WalkSource(project.root, [&](publish::SourceFile& file) -> base::Status {
    files.push_back({file.name, file.size});
    if (!publish::WithinLimit(total, file)) over = true;
    return {};
  });
  if (!walked) return Stop(ctx, Safe(walked.error().message()));

  Report& report = *ctx.report;
  json::Array listed;
  for (const Listed& f : files) {
    json::Object entry;
    entry["name"] = JsonText(f.name);
    entry["size"] = JsonNumber(f.size);
    listed.emplace_back().v = std::move(entry);
  }
  report.Set("files", json::Value{std::move(listed)});
  report.SetNumber("fileCount", static_cast<int64_t>(files.size()));
  report.SetNumber("totalSize", total);
  report.SetNumber("limit", publish::kMaxSourceSize);

  ui::Print(fmt::format("Files to upload ({}):\n", files.size()));
  for (const Listed& f : files) {
    ui::Print(fmt::format("  {:>10}  {}\n", publish::FormatBytes(f.size), base::EscapedName(f.name)));
  }
  ui::Print("\n");
  ui::Print(fmt::format("  Total:   {} of {} allowed\n", publish::FormatBytes(total),
                        publish::FormatBytes(publish::kMaxSourceSize)));
  if (!over) {
    TempArchive archive;
    auto packed = publish::PackSource(project.root);
    if (!packed) return Stop(ctx, Safe(packed.error().message()));
    archive.path = *packed;
    auto info = sys::StatInfo(archive.path);
    if (!info) return Stop(ctx, info.error().message());
    report.SetNumber("archiveSize", info->size);
    ui::Print(fmt::format("  Archive: {}\n", publish::FormatBytes(info->size)));
  }
  PrintSummary(project.manifest, nullptr);
  if (over) return Stop(ctx, publish::LimitError().message());
  ui::Info("Dry run: nothing was uploaded.");
  return Exit::kOk;
}

// The version to publish instead of a tagged one: from --bump, else from the
// version menu (and the custom input). nullopt: cancelled.
base::Result<std::optional<std::string>> ChooseVersion(const FlagValues& flags, const std::string& current) {
  std::string choice = flags.publish_bump;
  if (choice.empty()) {
    if (flags.publish_yes) {
      return base::Failf("Version {} already tagged — pass --bump patch|minor|major|x.y.z", current);
    }
    auto picked = ui::AskSelect({
        .title = fmt::format("Version {} exists. What do you want to do?", current),
        .options = {{"Bump patch  (" + publish::BumpPatch(current) + ")", "patch"},
                    {"Bump minor  (" + publish::BumpMinor(current) + ")", "minor"},
                    {"Bump major  (" + publish::BumpMajor(current) + ")", "major"},
                    {"Enter custom version", "custom"},
                    {"Cancel", "cancel"}},
        .no_terminal = kNoTerminal,
    });
    if (!picked) return base::Unexpected(picked.error());
    choice = *picked;
  }
  if (choice == "patch") return publish::BumpPatch(current);
  if (choice == "minor") return publish::BumpMinor(current);
  if (choice == "major") return publish::BumpMajor(current);
  if (choice == "cancel") return std::nullopt;
  if (choice == "custom") {
    auto typed = ui::AskText({.title = "Enter version",
                              .placeholder = "e.g. 1.0.0",
                              .check = publish::CheckVersion,
                              .no_terminal = kNoTerminal});
    if (!typed) return base::Unexpected(typed.error());
    return *typed;
  }
  return choice;  // a version given with --bump, checked before anything ran
}

// What a stopped bump leaves behind: "package.json and space.manifest.json
// were rewritten to 1.2.4 and are left uncommitted".
std::string LeftUncommitted(const std::vector<std::string>& files, const std::string& version) {
  if (files.size() == 1) return fmt::format("{} was rewritten to {} and is left uncommitted", files[0], version);
  return fmt::format("{} were rewritten to {} and are left uncommitted", fmt::join(files, " and "), version);
}

// Commits the version files that the bump changed and pushes the commit.
// A failed add or commit stops the run (the files stay rewritten and
// uncommitted); a failed push only warns, since the local state is whole.
Outcome CommitBump(const std::string& root, const std::vector<std::string>& changed, const std::string& version) {
  if (changed.empty()) return Exit::kOk;  // nothing rewritten, nothing to commit
  for (const auto& [step, args] : publish::ReleaseCommitSteps(changed, version)) {
    GitResult done = publish::RunGit(root, args);
    if (sys::Interrupted()) return Stop("interrupted");
    if (!done.status) {
      ui::Error(fmt::format("git {} failed — {}:", step, LeftUncommitted(changed, Safe(version))));
      PrintGitOutput(done);
      return Exit::kReported;
    }
  }
  if (GitResult pushed = publish::PushBranch(root); !pushed.status) {
    if (sys::Interrupted()) return Stop("interrupted");
    ui::Warn("git push failed — the release commit stays local:");
    PrintGitOutput(pushed);
  }
  return Exit::kOk;
}

// Tags the published version and pushes the tag; each failure is a warning
// that names the step, since the upload has happened.
void TagRelease(const std::string& root, const std::string& version) {
  const std::string tag = "v" + version;
  if (GitResult tagged = publish::Tag(root, tag); !tagged.status) {
    ui::Warn(fmt::format("git tag {} failed — the published version is not tagged:", Safe(tag)));
    PrintGitOutput(tagged);
    return;
  }
  if (GitResult pushed = publish::PushTag(root, tag); !pushed.status) {
    ui::Warn(fmt::format("git push origin {} failed — the tag stays local:", Safe(tag)));
    PrintGitOutput(pushed);
  }
}

}  // namespace

Outcome RunPublish(const Context& ctx, const Command&, const Args&) {
  const std::string& bump = ctx.flags.publish_bump;
  const bool yes = ctx.flags.publish_yes;
  if (!bump.empty() && bump != "patch" && bump != "minor" && bump != "major" && publish::CheckVersion(bump)) {
    return base::Unexpected(
        base::Error(fmt::format("invalid --bump \"{}\": want patch, minor, major or x.y.z", Safe(bump))));
  }
  // A real publish asks, runs git and uploads, step by step on the console;
  // only the dry run is one set of facts.
  if (ctx.flags.json && !ctx.flags.publish_dry_run) {
    return Stop(ctx, "publish --json needs --dry-run — a real publish reports on the console only");
  }
  ctx.report->SetBool("dryRun", ctx.flags.publish_dry_run);
  auto project = OpenProject(ctx);
  if (!project) return Exit::kReported;
  ctx.report->SetText("id", project->manifest.ID);
  ctx.report->SetText("name", project->manifest.Name);
  ctx.report->SetText("version", project->manifest.Version);
  ctx.report->SetText("tag", "v" + project->manifest.Version);
  if (!ManifestValid(ctx, project->manifest)) return Exit::kReported;
  if (ctx.flags.publish_dry_run) return DryRun(ctx, *project);
  const std::string& root = project->root;
  manifest::SpaceManifest m = project->manifest;

  auto creds = ActiveLogin(ctx);
  if (!creds) {
    ui::Error(creds.error().message());
    Dim("  Run 'norvane login' to authenticate.");
    return Exit::kReported;
  }
  // ctrl+c and SIGTERM from here on stop the run with its error line, so the
  // archive is deleted and git is never left half-way.
  sys::InterruptForwarding forwarding;

  // Outside a repository (or without git) the status fails: no warning, no
  // version menu, and no tagging after the upload.
  GitResult status = publish::RepositoryStatus(root);
  const bool in_repo = status.status.has_value();
  if (in_repo && !base::TrimSpace(status.output).empty()) {
    ui::Warn("You have uncommitted changes.");
    if (!yes) {
      auto anyway = ui::AskConfirm({.title = "Publish anyway?", .no_terminal = kNoTerminal});
      if (!anyway || !*anyway) {
        ui::Print("Cancelled.\n");
        return Exit::kOk;
      }
    }
  }

  const std::string current = m.Version;
  if (publish::TagExists(root, "v" + current)) {
    ui::Warn(fmt::format("Version {} already tagged.", Safe(current)));
    ui::Print("\n");
    // The release commit needs a branch: on a detached HEAD it would belong
    // to none, and the push after it could not say where to go.
    if (!publish::OnBranch(root)) {
      return Stop("HEAD is detached — check out a branch to commit a version bump on");
    }
    auto next = ChooseVersion(ctx.flags, current);
    if (!next) {
      if (yes && bump.empty()) return Stop(Safe(next.error().message()));
      return base::Unexpected(next.error());
    }
    if (!*next) {
      ui::Print("Cancelled.\n");
      return Exit::kOk;
    }
    const std::string& new_version = **next;
    auto changed = publish::SetVersionInFiles(root, current, new_version);
    if (!changed) return Stop(changed.error().message());
    if (Outcome committed = CommitBump(root, *changed, new_version); !committed || *committed != Exit::kOk) {
      return committed;
    }
    // An interruption that ended git (or came between its steps) ends the run.
    if (sys::Interrupted()) return Stop("interrupted");
    auto reread = manifest::Read(root);
    if (!reread) return Stop(reread.error().message());
    m = std::move(*reread);
    ui::Success(fmt::format("Version bumped to {}", Safe(m.Version)));
  }

  PrintSummary(m, &*creds);
  if (!yes) {
    auto go = ui::AskConfirm({.title = "Publish this space?",
                              .description = "Source code will be uploaded and built on the server.",
                              .affirmative = "Yes, publish",
                              .negative = "Cancel",
                              .no_terminal = kNoTerminal});
    if (!go) return base::Unexpected(go.error());
    if (!*go) {
      ui::Print("Cancelled.\n");
      return Exit::kOk;
    }
  }

  TempArchive archive;
  base::Status packed = ui::RunWithSpinner("Packing source...", [&]() -> base::Status {
    auto path = publish::PackSource(root);
    if (!path) return base::Unexpected(Shown(path.error()));
    archive.path = *path;
    return {};
  });
  if (!packed) return Stop(packed.error().message());
  auto info = sys::StatInfo(archive.path);
  if (!info) return Stop(info.error().message());
  ui::Success(fmt::format("Source packed ({})", publish::FormatBytes(info->size)));

  publish::PublishResult result;
  base::Status uploaded = ui::RunWithSpinner("Uploading & building...", [&]() -> base::Status {
    auto answer = publish::UploadSource(creds->Portal, creds->Token, archive.path, m,
                                        sys::Interrupted);
    if (!answer) return base::Unexpected(Shown(answer.error()));
    result = std::move(*answer);
    return {};
  });
  if (!uploaded) return Stop(uploaded.error().message());

  if (in_repo) TagRelease(root, m.Version);

  ui::Print("\n");
  if (result.Status == "approved" || result.Status == "pending_review") {
    ui::Success(fmt::format("Published {} v{}", Safe(m.Name), Safe(m.Version)));
    if (result.Status == "pending_review") {
      Dim("  Status: pending review — your space will be available after approval.");
    }
  } else if (result.Status == "build_failed") {
    ui::Error("Build failed on server:");
    if (!result.Log.empty()) ui::Print(base::TerminalSafe(result.Log, base::LineEnds::kKeep) + "\n");
  } else {
    ui::Info(fmt::format("Status: {}", Safe(result.Status)));
  }
  if (result.Build) {
    ui::Print(fmt::format("  Checksum: {}\n", ui::DimStyle.Render(Safe(result.Build->Checksum))));
    ui::Print(fmt::format("  Size:     {}\n", ui::DimStyle.Render(publish::FormatBytes(result.Build->Size))));
    ui::Print(fmt::format("  Duration: {}\n", ui::DimStyle.Render(Safe(result.Build->Duration))));
  }
  ui::Print("\n");
  return Exit::kOk;
}

}  // namespace norvane::cmd
