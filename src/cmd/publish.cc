// `publish`: packs the project's source, uploads it for the portal to build
// and review, and looks after the version and its git tag around that.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/credentials.h"
#include "cmd/handlers.h"
#include "publish/pack.h"
#include "publish/publish.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/form.h"
#include "ui/spinner.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

constexpr const char* kNoTerminal = "no terminal to ask on — pass --yes to publish without questions";

// What git printed (standard output and error together) and how it ended.
struct GitResult {
  std::string output;
  sys::Status status;
};

// Runs git in `dir`. Git never prompts: there is nobody to answer on
// standard input, and a prompt on the terminal would hold the tool up.
GitResult execGit(const std::string& dir, const std::vector<std::string>& args) {
  sys::Finished done = sys::Process("git")
                           .Args(args)
                           .Dir(dir)
                           .Env("GIT_TERMINAL_PROMPT=0")
                           .Stdout(sys::Stream::kCapture)
                           .Stderr(sys::Stream::kStdout)
                           .Run();
  return GitResult{std::move(done.out), std::move(done.status)};
}

std::string Trim(const std::string& s) {
  size_t start = s.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string::npos) return "";
  return s.substr(start, s.find_last_not_of(" \t\r\n\v\f") + 1 - start);
}

void Dim(std::string_view text) { ui::Print(ui::DimStyle.Render(text) + "\n"); }

// The space's name and version, and the portal and author when logged in.
void PrintSummary(const manifest::SpaceManifest& m, const auth::Credentials* creds) {
  ui::Print("\n");
  ui::Print(fmt::format("  Space:   {}\n", ui::AccentStyle.Render(m.Name)));
  ui::Print(fmt::format("  Version: {}\n", ui::AccentStyle.Render("v" + m.Version)));
  if (creds != nullptr) {
    ui::Print(fmt::format("  Server:  {}\n", ui::DimStyle.Render(creds->Portal)));
    if (creds->User) ui::Print(fmt::format("  Author:  {}\n", ui::DimStyle.Render(creds->User->Name)));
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
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// `--dry-run`: the files the packer takes, their total against the limit,
// the archive's size and the summary; nothing leaves the machine.
Outcome DryRun(const Project& project) {
  struct Listed {
    std::string name;
    int64_t size;
  };
  std::vector<Listed> files;
  int64_t total = 0;
  bool over = false;
  sys::Status walked = publish::walkSource(project.root, [&](publish::SourceFile& file) -> sys::Status {
    files.push_back({file.name, file.size});
    if (!publish::withinLimit(total, file)) over = true;
    return {};
  });
  if (!walked) return Stop(walked.error().message());

  ui::Print(fmt::format("Files to upload ({}):\n", files.size()));
  for (const Listed& f : files) ui::Print(fmt::format("  {:>10}  {}\n", publish::formatBytes(f.size), f.name));
  ui::Print("\n");
  ui::Print(fmt::format("  Total:   {} of {} allowed\n", publish::formatBytes(total),
                        publish::formatBytes(publish::kMaxSourceSize)));
  if (!over) {
    TempArchive archive;
    auto packed = publish::PackSource(project.root);
    if (!packed) return Stop(packed.error().message());
    archive.path = *packed;
    struct stat st {};
    if (::stat(archive.path.c_str(), &st) != 0) return Stop(sys::PathError("stat", archive.path, errno).message());
    ui::Print(fmt::format("  Archive: {}\n", publish::formatBytes(st.st_size)));
  }
  PrintSummary(project.manifest, nullptr);
  if (over) return Stop(publish::limitError().message());
  ui::Info("Dry run: nothing was uploaded.");
  return Exit::kOk;
}

// The version to publish instead of a tagged one: from --bump, else from the
// version menu (and the custom input). nullopt: cancelled.
sys::Result<std::optional<std::string>> ChooseVersion(const std::string& current) {
  std::string choice = publishBump;
  if (choice.empty()) {
    if (publishYes) {
      return sys::Failf("Version {} already tagged — pass --bump patch|minor|major|x.y.z", current);
    }
    auto picked = ui::AskSelect({
        .title = fmt::format("Version {} exists. What do you want to do?", current),
        .options = {{"Bump patch  (" + publish::bumpPatch(current) + ")", "patch"},
                    {"Bump minor  (" + publish::bumpMinor(current) + ")", "minor"},
                    {"Bump major  (" + publish::bumpMajor(current) + ")", "major"},
                    {"Enter custom version", "custom"},
                    {"Cancel", "cancel"}},
        .no_terminal = kNoTerminal,
    });
    if (!picked) return sys::Unexpected(picked.error());
    choice = *picked;
  }
  if (choice == "patch") return publish::bumpPatch(current);
  if (choice == "minor") return publish::bumpMinor(current);
  if (choice == "major") return publish::bumpMajor(current);
  if (choice == "cancel") return std::nullopt;
  if (choice == "custom") {
    auto typed = ui::AskText({.title = "Enter version",
                              .placeholder = "e.g. 1.0.0",
                              .check = publish::checkVersion,
                              .no_terminal = kNoTerminal});
    if (!typed) return sys::Unexpected(typed.error());
    return *typed;
  }
  return choice;  // a version given with --bump, checked before anything ran
}

}  // namespace

Outcome RunPublish(const Command&, const Args&) {
  if (!publishBump.empty() && publishBump != "patch" && publishBump != "minor" && publishBump != "major" &&
      publish::checkVersion(publishBump)) {
    return sys::Unexpected(
        sys::Error(fmt::format("invalid --bump \"{}\": want patch, minor, major or x.y.z", publishBump)));
  }
  auto project = OpenProject();
  if (!project) return Exit::kReported;
  if (publishDryRun) return DryRun(*project);
  const std::string& root = project->root;
  manifest::SpaceManifest m = project->manifest;

  auto creds = auth::ActiveCredentials();
  if (!creds) {
    ui::Error(creds.error().message());
    Dim("  Run 'norvane login' to authenticate.");
    return Exit::kReported;
  }
  // ctrl+c and SIGTERM from here on stop the run with its error line, so the
  // archive is deleted and git is never left half-way.
  sys::InterruptForwarding forwarding;

  if (GitResult status = execGit(root, {"status", "--porcelain"}); status.status && !Trim(status.output).empty()) {
    ui::Warn("You have uncommitted changes.");
    if (!publishYes) {
      auto anyway = ui::AskConfirm({.title = "Publish anyway?", .no_terminal = kNoTerminal});
      if (!anyway || !*anyway) {
        ui::Print("Cancelled.\n");
        return Exit::kOk;
      }
    }
  }

  const std::string current = m.Version;
  if (execGit(root, {"rev-parse", "v" + current}).status) {
    ui::Warn(fmt::format("Version {} already tagged.", current));
    ui::Print("\n");
    auto next = ChooseVersion(current);
    if (!next) {
      if (publishYes && publishBump.empty()) return Stop(next.error().message());
      return sys::Unexpected(next.error());
    }
    if (!*next) {
      ui::Print("Cancelled.\n");
      return Exit::kOk;
    }
    const std::string& new_version = **next;
    if (sys::Status set = publish::setVersionInFiles(root, current, new_version); !set) {
      return Stop(set.error().message());
    }
    execGit(root, {"add", "package.json", "space.manifest.json"});
    execGit(root, {"commit", "-m", fmt::format("release: v{}", new_version)});
    execGit(root, {"push"});
    // An interruption that ended git (or came between its steps) ends the run.
    if (sys::InterruptSignal() != 0) return Stop("interrupted");
    auto reread = manifest::Read(root);
    if (!reread) return Stop(reread.error().message());
    m = std::move(*reread);
    ui::Success(fmt::format("Version bumped to {}", m.Version));
  }

  PrintSummary(m, &*creds);
  if (!publishYes) {
    auto go = ui::AskConfirm({.title = "Publish this space?",
                              .description = "Source code will be uploaded and built on the server.",
                              .affirmative = "Yes, publish",
                              .negative = "Cancel",
                              .no_terminal = kNoTerminal});
    if (!go) return sys::Unexpected(go.error());
    if (!*go) {
      ui::Print("Cancelled.\n");
      return Exit::kOk;
    }
  }

  TempArchive archive;
  sys::Status packed = ui::RunWithSpinner("Packing source...", [&]() -> sys::Status {
    auto path = publish::PackSource(root);
    if (!path) return sys::Unexpected(path.error());
    archive.path = *path;
    return {};
  });
  if (!packed) return Stop(packed.error().message());
  struct stat st {};
  if (::stat(archive.path.c_str(), &st) != 0) return Stop(sys::PathError("stat", archive.path, errno).message());
  ui::Success(fmt::format("Source packed ({})", publish::formatBytes(st.st_size)));

  publish::PublishResult result;
  sys::Status uploaded = ui::RunWithSpinner("Uploading & building...", [&]() -> sys::Status {
    auto answer = publish::uploadSource(creds->Portal, creds->Token, archive.path, m,
                                        [] { return sys::InterruptSignal() != 0; });
    if (!answer) return sys::Unexpected(answer.error());
    result = std::move(*answer);
    return {};
  });
  if (!uploaded) return Stop(uploaded.error().message());

  const std::string tag = "v" + m.Version;
  execGit(root, {"tag", tag});
  execGit(root, {"push", "origin", tag});

  ui::Print("\n");
  if (result.Status == "approved" || result.Status == "pending_review") {
    ui::Success(fmt::format("Published {} v{}", m.Name, m.Version));
    if (result.Status == "pending_review") {
      Dim("  Status: pending review — your space will be available after approval.");
    }
  } else if (result.Status == "build_failed") {
    ui::Error("Build failed on server:");
    if (!result.Log.empty()) ui::Print(result.Log + "\n");
  } else {
    ui::Info(fmt::format("Status: {}", result.Status));
  }
  if (result.Build) {
    ui::Print(fmt::format("  Checksum: {}\n", ui::DimStyle.Render(result.Build->Checksum)));
    ui::Print(fmt::format("  Size:     {}\n", ui::DimStyle.Render(publish::formatBytes(result.Build->Size))));
    ui::Print(fmt::format("  Duration: {}\n", ui::DimStyle.Render(result.Build->Duration)));
  }
  ui::Print("\n");
  return Exit::kOk;
}

}  // namespace norvane::cmd
