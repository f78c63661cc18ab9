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

// A dimmed line on `out`.
void Dim(const ui::Output& out, std::string_view text) { out.Print(out.Render(ui::DimStyle, text) + "\n"); }

// Text from outside the tool (the portal's answers, the login's user, the
// manifest of a cloned project, file names in errors) as it may be shown.
std::string Safe(std::string_view text) { return base::TerminalSafe(text); }

// An error whose message may carry outside text, made safe to show; for the
// spinner's failure line as well as the final error line.
base::Error Shown(const base::Error& e) { return base::Error(Safe(e.message())); }

// Prints git's own words under a status line: indented, dimmed, safe, and
// without the blanks git pads the remote's lines with.
void PrintGitOutput(const ui::Output& out, const GitResult& git) {
  std::string text(base::TrimSpace(base::TerminalSafe(git.output, base::LineEnds::kKeep)));
  if (text.empty() && !git.status) text = Safe(git.status.error().message());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    Dim(out, "  " + line);
    start = end + 1;
  }
}

// The space's name and version, and the portal and author when logged in.
void PrintSummary(const ui::Output& out, const manifest::SpaceManifest& m, const auth::Credentials* creds) {
  out.Print("\n");
  out.Print(fmt::format("  Space:   {}\n", out.Render(ui::AccentStyle, Safe(m.Name))));
  out.Print(fmt::format("  Version: {}\n", out.Render(ui::AccentStyle, Safe("v" + m.Version))));
  if (creds != nullptr) {
    out.Print(fmt::format("  Server:  {}\n", out.Render(ui::DimStyle, Safe(creds->Portal))));
    if (creds->User) out.Print(fmt::format("  Author:  {}\n", out.Render(ui::DimStyle, Safe(creds->User->Name))));
  }
  out.Print("\n");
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
  if (!walked) return ReportError(ctx, Safe(walked.error().message()));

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

  const ui::Output& out = ctx.out;
  out.Print(fmt::format("Files to upload ({}):\n", files.size()));
  for (const Listed& f : files) {
    out.Print(fmt::format("  {:>10}  {}\n", publish::FormatBytes(f.size), base::EscapedName(f.name)));
  }
  out.Print("\n");
  out.Print(fmt::format("  Total:   {} of {} allowed\n", publish::FormatBytes(total),
                        publish::FormatBytes(publish::kMaxSourceSize)));
  if (!over) {
    TempArchive archive;
    auto packed = publish::PackSource(project.root);
    if (!packed) return ReportError(ctx, Safe(packed.error().message()));
    archive.path = *packed;
    auto info = sys::StatInfo(archive.path);
    if (!info) return ReportError(ctx, info.error().message());
    report.SetNumber("archiveSize", info->size);
    out.Print(fmt::format("  Archive: {}\n", publish::FormatBytes(info->size)));
  }
  PrintSummary(out, project.manifest, nullptr);
  if (over) return ReportError(ctx, publish::LimitError().message());
  out.Info("Dry run: nothing was uploaded.");
  return Exit::kOk;
}

// The version to publish instead of a tagged one: from --bump, else from the
// version menu (and the custom input) on the context's terminal. nullopt:
// cancelled.
base::Result<std::optional<std::string>> ChooseVersion(const Context& ctx, const std::string& current) {
  const FlagValues& flags = ctx.flags;
  std::string choice = flags.publish_bump;
  if (choice.empty()) {
    if (flags.publish_yes) {
      return base::Failf("Version {} already tagged — pass --bump patch|minor|major|x.y.z", current);
    }
    auto picked = ui::AskSelect(ctx.out, ctx.in, {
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
    auto typed = ui::AskText(ctx.out, ctx.in,
                             {.title = "Enter version",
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
Outcome CommitBump(const Context& ctx, const std::string& root, const std::vector<std::string>& changed,
                   const std::string& version) {
  if (changed.empty()) return Exit::kOk;  // nothing rewritten, nothing to commit
  for (const auto& [step, args] : publish::ReleaseCommitSteps(changed, version)) {
    GitResult done = publish::RunGit(root, args);
    if (sys::InterruptToken().stop_requested()) return ReportError(ctx, "interrupted");
    if (!done.status) {
      ctx.out.Error(fmt::format("git {} failed — {}:", step, LeftUncommitted(changed, Safe(version))));
      PrintGitOutput(ctx.out, done);
      return Exit::kReported;
    }
  }
  if (GitResult pushed = publish::PushBranch(root); !pushed.status) {
    if (sys::InterruptToken().stop_requested()) return ReportError(ctx, "interrupted");
    ctx.out.Warn("git push failed — the release commit stays local:");
    PrintGitOutput(ctx.out, pushed);
  }
  return Exit::kOk;
}

// Tags the published version and pushes the tag; each failure is a warning
// that names the step, since the upload has happened.
void TagRelease(const ui::Output& out, const std::string& root, const std::string& version) {
  const std::string tag = "v" + version;
  if (GitResult tagged = publish::Tag(root, tag); !tagged.status) {
    out.Warn(fmt::format("git tag {} failed — the published version is not tagged:", Safe(tag)));
    PrintGitOutput(out, tagged);
    return;
  }
  if (GitResult pushed = publish::PushTag(root, tag); !pushed.status) {
    out.Warn(fmt::format("git push origin {} failed — the tag stays local:", Safe(tag)));
    PrintGitOutput(out, pushed);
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
    return ReportError(ctx, "publish --json needs --dry-run — a real publish reports on the console only");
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
  const ui::Output& out = ctx.out;

  auto creds = ActiveLogin(ctx);
  if (!creds) {
    out.Error(creds.error().message());
    Dim(out, "  Run 'norvane login' to authenticate.");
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
    out.Warn("You have uncommitted changes.");
    if (!yes) {
      auto anyway = ui::AskConfirm(ctx.out, ctx.in, {.title = "Publish anyway?", .no_terminal = kNoTerminal});
      if (!anyway || !*anyway) {
        out.Print("Cancelled.\n");
        return Exit::kOk;
      }
    }
  }

  const std::string current = m.Version;
  if (publish::TagExists(root, "v" + current)) {
    out.Warn(fmt::format("Version {} already tagged.", Safe(current)));
    out.Print("\n");
    // The release commit needs a branch: on a detached HEAD it would belong
    // to none, and the push after it could not say where to go.
    if (!publish::OnBranch(root)) {
      return ReportError(ctx, "HEAD is detached — check out a branch to commit a version bump on");
    }
    auto next = ChooseVersion(ctx, current);
    if (!next) {
      if (yes && bump.empty()) return ReportError(ctx, Safe(next.error().message()));
      return base::Unexpected(next.error());
    }
    if (!*next) {
      out.Print("Cancelled.\n");
      return Exit::kOk;
    }
    const std::string& new_version = **next;
    auto changed = publish::SetVersionInFiles(root, current, new_version);
    if (!changed) return ReportError(ctx, changed.error().message());
    if (Outcome committed = CommitBump(ctx, root, *changed, new_version); !committed || *committed != Exit::kOk) {
      return committed;
    }
    // An interruption that ended git (or came between its steps) ends the run.
    if (sys::InterruptToken().stop_requested()) return ReportError(ctx, "interrupted");
    auto reread = manifest::Read(root);
    if (!reread) return ReportError(ctx, reread.error().message());
    m = std::move(*reread);
    out.Success(fmt::format("Version bumped to {}", Safe(m.Version)));
  }

  PrintSummary(out, m, &*creds);
  if (!yes) {
    auto go = ui::AskConfirm(ctx.out, ctx.in,
                             {.title = "Publish this space?",
                              .description = "Source code will be uploaded and built on the server.",
                              .affirmative = "Yes, publish",
                              .negative = "Cancel",
                              .no_terminal = kNoTerminal});
    if (!go) return base::Unexpected(go.error());
    if (!*go) {
      out.Print("Cancelled.\n");
      return Exit::kOk;
    }
  }

  TempArchive archive;
  base::Status packed = ui::RunWithSpinner(out, ctx.in, "Packing source...", [&]() -> base::Status {
    auto path = publish::PackSource(root);
    if (!path) return base::Unexpected(Shown(path.error()));
    archive.path = *path;
    return {};
  });
  if (!packed) return ReportError(ctx, packed.error().message());
  auto info = sys::StatInfo(archive.path);
  if (!info) return ReportError(ctx, info.error().message());
  out.Success(fmt::format("Source packed ({})", publish::FormatBytes(info->size)));

  publish::PublishResult result;
  base::Status uploaded = ui::RunWithSpinner(out, ctx.in, "Uploading & building...", [&]() -> base::Status {
    auto answer = publish::UploadSource(creds->Portal, creds->Token, archive.path, m,
                                        sys::InterruptToken());
    if (!answer) return base::Unexpected(Shown(answer.error()));
    result = std::move(*answer);
    return {};
  });
  if (!uploaded) return ReportError(ctx, uploaded.error().message());

  if (in_repo) TagRelease(out, root, m.Version);

  out.Print("\n");
  if (result.Status == "approved" || result.Status == "pending_review") {
    out.Success(fmt::format("Published {} v{}", Safe(m.Name), Safe(m.Version)));
    if (result.Status == "pending_review") {
      Dim(out, "  Status: pending review — your space will be available after approval.");
    }
  } else if (result.Status == "build_failed") {
    out.Error("Build failed on server:");
    if (!result.Log.empty()) out.Print(base::TerminalSafe(result.Log, base::LineEnds::kKeep) + "\n");
  } else {
    out.Info(fmt::format("Status: {}", Safe(result.Status)));
  }
  if (result.Build) {
    out.Print(fmt::format("  Checksum: {}\n", out.Render(ui::DimStyle, Safe(result.Build->Checksum))));
    out.Print(fmt::format("  Size:     {}\n", out.Render(ui::DimStyle, publish::FormatBytes(result.Build->Size))));
    out.Print(fmt::format("  Duration: {}\n", out.Render(ui::DimStyle, Safe(result.Build->Duration))));
  }
  out.Print("\n");
  return Exit::kOk;
}

}  // namespace norvane::cmd
