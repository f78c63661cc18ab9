// The command tree, start-up and Execute: the one place where outcomes
// become exit codes.
#include <cstdio>
#include <exception>
#include <new>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "cli/completion.h"
#include "cli/help.h"
#include "cli/parser.h"
#include "cmd/cmd.h"
#include "cmd/context.h"
#include "cmd/handlers.h"
#include "cmd/report.h"
#include "settings/settings.h"
#include "sys/env.h"
#include "sys/platform.h"
#include "ui/style.h"

namespace norvane::cmd {

base::EmbeddedFS TemplateFS;

Outcome ReportError(const Context& ctx, std::string_view msg) {
  ctx.out.Error(msg);
  return Exit::kReported;
}

namespace {

Outcome RunVersion(const Context& ctx, const Command&, const Args&) {
  ctx.report->SetText("version", kVersion);
  ctx.report->SetText("platform", sys::kPlatformName);
  ctx.out.Print(fmt::format("norvane v{}\n", kVersion));
  return Exit::kOk;
}

// Forwards a `space` subcommand to the handler of the top-level record.
Handler Forward(const Command& target) {
  // The target is held by reference and its handler looked up at call time, so the target must
  // outlive the returned handler; the commands here are namespace-scope objects and do. self is
  // passed on instead of target, so the handler sees the `space` form of the command.
  return [&target](const Context& ctx, const Command& self, const Args& args) {
    return target.handler(ctx, self, args);
  };
}

// Flags and help texts that several records share.
const Flag kPathFlag{"path", "Project folder (default: the nearest folder with space.manifest.json, from here up)",
                     nullptr, &FlagValues::project_path, 'C', "DIR"};
const Flag kEntryOnlyFlag{"entry-only", "Only generate src/entry.ts", &FlagValues::entry_only};
const Flag kWithTestsFlag{"with-tests", "Include E2E testing boilerplate (Playwright)", &FlagValues::with_tests};
constexpr const char* kScaffoldHelp = "Create a new Norvane space project";
constexpr const char* kBuildHelp = "Build the space (generate entry + run Vite)";
constexpr const char* kDevHelp = "Start dev mode with file watching and live reload";
constexpr const char* kValidateHelp = "Validate space.manifest.json";

Command rootCmd{.use = "norvane",
                .short_help = "Norvane Space CLI — build, dev, and publish spaces",
                .long_help = "Norvane Space CLI — scaffold, build, develop, and publish Norvane spaces."};
Command versionCmd{.use = "version",
                   .short_help = "Print the CLI version",
                   .long_help = WithJsonDocument("Print the CLI version", kVersionDocument),
                   .handler = RunVersion,
                   .flags = {JsonFlag()}};
Command spaceCmd{.use = "space",
                 .short_help = "Namespaced space commands",
                 .long_help = "Namespaced aliases for space lifecycle commands such as build, dev, validate, and scaffold."};
Command scaffoldCmd{.use = "scaffold [name]",
                    .aliases = {"new", "create"},
                    .short_help = kScaffoldHelp,
                    .handler = RunScaffold,
                    .flags = {kWithTestsFlag}};
Command buildCmd{.use = "build",
                 .short_help = kBuildHelp,
                 .long_help = WithJsonDocument(kBuildHelp, kBuildDocument),
                 .handler = RunBuild,
                 .flags = {kEntryOnlyFlag, JsonFlag(), kPathFlag}};
Command devCmd{.use = "dev", .short_help = kDevHelp, .handler = RunDev, .flags = {kPathFlag}};
Command runCmd{.use = "run",
               .short_help = "Install built space to ~/.norvane/spaces/",
               .long_help = WithJsonDocument("Install built space to ~/.norvane/spaces/", kRunDocument),
               .handler = RunInstall,
               .flags = {JsonFlag(), kPathFlag}};
Command validateCmd{.use = "validate",
                    .short_help = kValidateHelp,
                    .long_help = WithJsonDocument(kValidateHelp, kValidateDocument),
                    .handler = RunValidate,
                    .flags = {JsonFlag(), kPathFlag}};
Command checkCmd{.use = "check",
                 .short_help = "Type-check and lint the space",
                 .long_help = WithJsonDocument(
                     "Runs vue-tsc --noEmit for type checking and eslint for linting.\n\n"
                     "With --fix, eslint fixes what it can (eslint . --fix); only the problems left are\n"
                     "counted and fail the check.",
                     kCheckDocument),
                 .handler = RunCheck,
                 .flags = {{"fix", "Let eslint fix what it can; the problems left are counted", &FlagValues::check_fix},
                           JsonFlag(),
                           kPathFlag}};
Command publishCmd{
    .use = "publish",
    .short_help = "Publish a space to the Norvane registry",
    .long_help = WithJsonDocument(
        "Upload space source code to the Norvane registry for review and publishing.\n\n"
        "The server builds the space from source to ensure safety. Requires authentication\n"
        "via 'norvane login'.",
        kPublishDocument),
    .handler = RunPublish,
    .flags = {{"dry-run", "Show the files and sizes that would be uploaded; no login, git change or upload",
               &FlagValues::publish_dry_run},
              {"yes", "Answer yes to the confirmations, for use without a terminal", &FlagValues::publish_yes},
              {"bump", "Version to publish when the current one is tagged: patch, minor, major or x.y.z", nullptr,
               &FlagValues::publish_bump},
              JsonFlag(),
              kPathFlag}};
Command updateCmd{.use = "update", .short_help = "Update the Norvane CLI to the latest version", .handler = RunUpdate};
Command cleanCmd{.use = "clean",
                 .short_help = "Remove build artifacts (dist/, .vite/, node_modules/)",
                 .long_help = "Remove build artifacts and optionally node_modules to start fresh.",
                 .handler = RunClean,
                 .flags = {{"all", "Also remove node_modules and lockfiles", &FlagValues::clean_all},
                           {"dry-run", "List what would be removed without removing it", &FlagValues::clean_dry_run},
                           kPathFlag}};
Command loginCmd{.use = "login",
                 .short_help = "Authenticate with Norvane",
                 .long_help = "Log in to your Norvane account via browser to publish spaces.",
                 .handler = RunLogin,
                 .flags = {{"portal", fmt::format("Portal URL (default: {})", kDefaultPortal), nullptr,
                            &FlagValues::login_portal}}};
Command logoutCmd{.use = "logout", .short_help = "Log out of Norvane", .handler = RunLogout};
Command whoamiCmd{.use = "whoami",
                  .short_help = "Show the account you are logged in as",
                  .long_help = WithJsonDocument(
                      "Check the login with the portal and show its account's name, e-mail and portal.\n\n"
                      "The login is the one 'norvane login' stored, or, when NORVANE_TOKEN is set, that\n"
                      "token with the portal in NORVANE_PORTAL (default: " NORVANE_DEFAULT_PORTAL ").\n"
                      "NORVANE_TOKEN is never written to disk; 'publish' uses it the same way.",
                      kWhoamiDocument),
                  .handler = RunWhoami,
                  .flags = {JsonFlag()}};
Command schemaCmd{.use = "schema",
                  .short_help = "Print the JSON Schema of space.manifest.json",
                  .long_help = "Print the JSON Schema (draft 2020-12) of space.manifest.json, made from the same\n"
                               "tables the manifest reader uses. Editors use it to complete and check manifests;\n"
                               "the npm package carries it as schema/space.manifest.schema.json.",
                  .handler = RunSchema};

Command spaceScaffoldCmd{.use = "scaffold [name]",
                         .aliases = scaffoldCmd.aliases,
                         .short_help = kScaffoldHelp,
                         .handler = Forward(scaffoldCmd),
                         .flags = {kWithTestsFlag}};
Command spaceBuildCmd{.use = "build",
                      .short_help = kBuildHelp,
                      .long_help = WithJsonDocument(kBuildHelp, kBuildDocument),
                      .handler = Forward(buildCmd),
                      .flags = {kEntryOnlyFlag, JsonFlag(), kPathFlag}};
Command spaceDevCmd{.use = "dev", .short_help = kDevHelp, .handler = Forward(devCmd), .flags = {kPathFlag}};
Command spaceValidateCmd{.use = "validate",
                         .short_help = kValidateHelp,
                         .long_help = WithJsonDocument(kValidateHelp, kValidateDocument),
                         .handler = Forward(validateCmd),
                         .flags = {JsonFlag(), kPathFlag}};

// The parser's own commands: help pages and completion scripts.
Command helpCmd{.use = "help [command]", .short_help = "Help about any command"};
// Has no handler, like helpCmd: Dispatch recognises both by address before it tests for a missing
// handler. Without that, they would only show their own help pages.
Command completionCmd{.use = "completion [bash|zsh|fish]",
                      .short_help = "Generate the autocompletion script for the specified shell",
                      .long_help = "Generate the autocompletion script for norvane for the specified shell.\n\n"
                                   "  bash: source <(norvane completion bash)\n"
                                   "  zsh:  source <(norvane completion zsh)\n"
                                   "  fish: norvane completion fish | source"};

// Attaches every record to its parent, once: the tree's shape.
void AttachTree() {
  static bool done = false;
  if (done) return;
  done = true;
  for (Command* c : {&spaceScaffoldCmd, &spaceBuildCmd, &spaceDevCmd, &spaceValidateCmd}) spaceCmd.Add(c);
  for (Command* c : {&versionCmd, &spaceCmd, &scaffoldCmd, &buildCmd, &devCmd, &runCmd, &validateCmd, &checkCmd,
                     &publishCmd, &updateCmd, &cleanCmd, &loginCmd, &logoutCmd, &whoamiCmd, &schemaCmd,
                     &completionCmd, &helpCmd}) {
    rootCmd.Add(c);
  }
}

int ReportUsageError(const Context& ctx, const Command& cmd, std::string_view message) {
  std::fflush(stdout);
  std::string text = fmt::format("Error: {}\n", message);
  if (text.find("\n\nDid you mean") != std::string::npos) {
    text += fmt::format("Run '{} --help' for usage.\n", cmd.Path());
  } else {
    text += cli::UsageText(cmd);
  }
  ctx.err.stream << text << std::flush;
  return 1;
}

int ShowHelp(const Context& ctx, const Command& cmd) {
  ctx.out.Print(cli::HelpText(cmd));
  return 0;
}

// `norvane help [command...]`: the help page of the named command.
int RunHelp(const Context& ctx, const std::vector<std::string>& words) {
  Command* target = &rootCmd;
  for (const std::string& w : words) {
    Command* next = target->Find(w);
    if (next == nullptr) return ReportUsageError(ctx, *target, fmt::format("unknown help topic \"{}\"", w));
    target = next;
  }
  return ShowHelp(ctx, *target);
}

int RunCompletion(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return ShowHelp(ctx, completionCmd);
  auto script = cli::CompletionScript(rootCmd, args.front());
  if (!script) return ReportUsageError(ctx, completionCmd, script.error().message());
  ctx.out.Print(*script);
  return 0;
}

// The error line's text for the exception being handled.
std::string UnexpectedMessage() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "unexpected error: out of memory";
  } catch (const std::exception& e) {
    return fmt::format("unexpected error: {}", e.what());
  } catch (...) {
    return "unexpected error: unknown exception";
  }
}

// --json: runs the handler with its status lines on standard error (and in
// the report's log), then prints the report as the one document on standard
// output. An error the handler returns is also reported the parser's way.
int RunForDocument(const Context& ctx, const Command& cmd, const Args& args) {
  DocumentWriter write = [&ctx](std::string_view text) -> base::Status {
    ctx.out.Print(text);
    return {};
  };
  if (ctx.claim_stdout) {
    auto claimed = ctx.claim_stdout();
    if (!claimed) return ReportUsageError(ctx, cmd, claimed.error().message());
    write = std::move(*claimed);
  }
  Report& report = *ctx.report;
  const Context run = WithOutput(
      ctx, ui::Output{.stream = ctx.err.stream, .terminal = ctx.err.terminal, .colour = false, .log = &report.log});
  Outcome outcome = Exit::kReported;
  try {
    outcome = cmd.handler(run, cmd, args);
  } catch (...) {
    // Its memory is back once the handler has unwound: enough for the
    // error line and the document that says the same.
    const std::string message = UnexpectedMessage();
    run.out.Error(message);
    report.Fail(message);
  }
  std::fflush(stdout);
  if (!outcome) report.Fail(outcome.error().message());
  auto document = report.Document(outcome && *outcome == Exit::kOk);
  if (!document) return ReportUsageError(ctx, cmd, document.error().message());
  if (auto written = write(*document); !written) {
    ctx.err.stream << fmt::format("Error: {}\n", written.error().message()) << std::flush;
    return 1;
  }
  if (!outcome) return ReportUsageError(ctx, cmd, outcome.error().message());
  return *outcome == Exit::kOk ? 0 : 1;
}

// Parses the command line, writes its flags into `ctx` and runs the selected
// handler; returns the exit code.
int Dispatch(Context& ctx, const std::vector<std::string>& words) {
  AttachTree();
  cli::Invocation inv = cli::Parse(rootCmd, words);
  // Every run starts from the defaults: nothing of an earlier run carries over.
  ctx.flags = std::move(inv.flags);
  Command& cmd = *inv.command;
  if (inv.error) return ReportUsageError(ctx, cmd, *inv.error);
  if (inv.help) return ShowHelp(ctx, cmd);
  if (&cmd == &helpCmd) return RunHelp(ctx, inv.args);
  if (&cmd == &completionCmd) return RunCompletion(ctx, inv.args);
  if (!cmd.handler) return ShowHelp(ctx, cmd);
  if (ctx.flags.json) return RunForDocument(ctx, cmd, inv.args);

  Outcome outcome = cmd.handler(ctx, cmd, inv.args);
  std::fflush(stdout);
  if (!outcome) return ReportUsageError(ctx, cmd, outcome.error().message());
  return *outcome == Exit::kOk ? 0 : 1;
}

// Prints the error line for the exception that reached Execute; returns 1.
int ReportUnexpected(const Context& ctx) {
  try {
    ctx.out.Error(UnexpectedMessage());
  } catch (...) {
    ctx.out.Print("✗ unexpected error\n");
  }
  return 1;
}

}  // namespace

Command& RootCommand() {
  AttachTree();
  return rootCmd;
}

int Execute(Context& ctx, const std::vector<std::string>& words) {
  // The one catch for exceptions nothing below turned into a value (memory
  // running out on a huge file, say): one error line and exit 1, never an
  // abort.
  try {
    return Dispatch(ctx, words);
  } catch (...) {
    return ReportUnexpected(ctx);
  }
}

int Execute(int argc, char** argv) {
  Context ctx = ProcessContext();
  const int code = Execute(ctx, sys::CommandLineWords(argc, argv));
  // Output that did not arrive is a failure, whatever the command said.
  if (base::Status flushed = ui::FlushOutput(); !flushed) {
    std::fputs(fmt::format("Error: {}\n", flushed.error().message()).c_str(), stderr);
    return 1;
  }
  return code;
}

}  // namespace norvane::cmd
