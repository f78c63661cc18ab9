// `norvane check`: the project's own TypeScript checker, then its linter,
// through the detected runtime; the first tool that fails ends the check. The tools'
// output reaches the console as it comes, and the problems they report are
// counted on the way for a closing summary.
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/report.h"
#include "manifest/manifest.h"
#include "runtime/runtime.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/output.h"

namespace norvane::cmd {

namespace {

// Text with terminal colour sequences (ESC [ ... letter) taken out.
std::string StripColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for a diagnostic line of the TypeScript checker, in its plain form
// ("src/a.ts(3,5): error TS2322: ...", "error TS5023: ...") or its pretty one
// ("src/a.ts:3:5 - error TS2322: ...").
bool IsTypeError(std::string_view line) {
  for (size_t at = line.find("error TS"); at != std::string_view::npos; at = line.find("error TS", at + 1)) {
    std::string_view before = line.substr(0, at);
    if (!(before.empty() || before.ends_with("): ") || before.ends_with(" - "))) continue;
    size_t i = at + 8;
    size_t digits = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i > digits && i < line.size() && line[i] == ':') return true;
  }
  return false;
}

// The total of the linter's summary line ("✖ 3 problems (2 errors, 1 warning)"),
// or 0 when `line` is not one.
int64_t LintTotal(std::string_view line) {
  constexpr std::string_view kMark = "✖ ";
  size_t at = line.find(kMark);
  if (at == std::string_view::npos) return 0;
  size_t i = at + kMark.size();
  int64_t n = 0;
  size_t digits = i;
  while (i < line.size() && IsDigit(line[i]) && n < 1'000'000'000) n = n * 10 + (line[i++] - '0');
  if (i == digits || !line.substr(i).starts_with(" problem")) return 0;
  return n;
}

// One tool of the check: its name, its arguments and how it counts problems.
struct Tool {
  std::string_view name;
  std::vector<std::string> args;
  bool summary_total;  // the linter states a total; the checker's lines are counted one by one
};

struct ToolRun {
  bool ok = false;
  int64_t problems = 0;
};

// Whether the project has `tool` installed: node_modules/.bin/<tool> in the
// project or in a folder above it, where workspaces hoist their tools.
bool Installed(const std::string& root, std::string_view tool) {
  for (std::string dir = sys::CleanPath(root);; dir = sys::DirName(dir)) {
    if (sys::Stat(sys::JoinPath(dir, "node_modules", ".bin", tool)).value_or(sys::FileKind::kMissing) ==
        sys::FileKind::kFile) {
      return true;
    }
    if (dir == "/" || dir == "." || sys::DirName(dir) == dir) return false;
  }
}

// The command that adds `tool` to the project with the runtime's package manager.
std::string InstallCommand(const runtime::Runtime& rt, std::string_view tool) {
  return rt.Name == "bun" ? fmt::format("bun add --dev {}", tool) : fmt::format("npm install --save-dev {}", tool);
}

// Runs the project's own `tool` in `root` ("bun x --no-install <tool>" or
// "npx --no-install <tool>": never fetched from the registry) in its own
// process group. Standard error is the tool's own; standard output is passed
// on line by line as it arrives and read for the problem count.
ToolRun RunTool(const ui::Output& out, const runtime::Runtime& rt, const std::string& root, const Tool& tool) {
  sys::Process p = rt.ToolCmd(root, tool.name, tool.args, runtime::Runtime::Fetch::kNever);
  p.Stdout(sys::Stream::kCapture);
  // Through a pipe the tools would drop their colours; they keep them when
  // the tool itself colours its output.
  if (out.colour) p.Env("FORCE_COLOR=1");
  ToolRun result;
  auto child = p.Start();
  if (!child) return result;
  sys::Finished done = child->Wait([&](std::string_view lines) {
    out.Print(lines);
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string_view::npos) end = lines.size();
      std::string line = StripColour(lines.substr(start, end - start));
      result.problems += tool.summary_total ? LintTotal(line) : (IsTypeError(line) ? 1 : 0);
      start = end + 1;
    }
  });
  result.ok = done.ok();
  return result;
}

// The closing count of problems, one warning line per tool that reported any.
void ReportProblems(const ui::Output& out, const std::vector<std::pair<std::string_view, int64_t>>& counts) {
  for (const auto& [name, n] : counts) {
    if (n > 0) out.Warn(fmt::format("{}: {} problem(s)", name, n));
  }
}

}  // namespace

Outcome RunCheck(const Context& ctx, const Command&, const Args&) {
  std::optional<std::string> located =
      LocateProject(ctx, "No space.manifest.json found — run this from a space directory", ManifestNeed::kRequired);
  if (!located) return Exit::kReported;
  const std::string& root = *located;

  // Children run from here on: ctrl+c and SIGTERM reach their groups, and the
  // check ends with its own error line.
  sys::InterruptForwarding forwarding;
  auto rt = runtime::Detect();
  if (!rt) return ReportError(ctx, rt.error().message());
  if (auto deps = rt->EnsureDeps(root, ctx.out.stream); !deps) {
    return ReportError(ctx, "Failed to install dependencies: " + deps.error().message());
  }

  // The steps in order; the first that fails ends the check.
  struct Step {
    Tool tool;
    std::string_view running, passed, failed, interrupted;
  };
  std::vector<Step> steps = {
      {{"vue-tsc", {"--noEmit"}, false}, "Running type check (vue-tsc --noEmit)...", "Type check passed",
       "Type check failed", "Type check interrupted"},
      {{"eslint", {"."}, true}, "Running lint (eslint .)...", "Lint passed", "Lint failed", "Lint interrupted"},
  };
  // eslint rewrites the files it can fix and reports, and fails on, only
  // what is left.
  if (ctx.flags.check_fix) {
    steps.back().tool.args = {".", "--fix"};
    steps.back().running = "Running lint (eslint . --fix)...";
  }
  std::vector<std::pair<std::string_view, int64_t>> counts;
  // A tool that did not run stays null in the --json document.
  const std::string_view keys[] = {"typeCheck", "lint"};
  for (std::string_view key : keys) ctx.report->Set(key, {});
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (!Installed(root, step.tool.name)) {
      return ReportError(ctx, fmt::format("{} is not installed in this project — install it with: {}", step.tool.name,
                                   InstallCommand(*rt, step.tool.name)));
    }
    ctx.out.Info(step.running);
    ToolRun result = RunTool(ctx.out, *rt, root, step.tool);
    counts.emplace_back(step.tool.name, result.problems);
    json::Object facts;
    facts["passed"] = json::Value{result.ok};
    facts["problems"] = JsonNumber(result.problems);
    ctx.report->Set(keys[i], json::Value{std::move(facts)});
    // A tool ended by ctrl+c fails, but it found nothing wrong.
    if (sys::InterruptToken().stop_requested()) return ReportError(ctx, step.interrupted);
    if (!result.ok) {
      ctx.out.Error(step.failed);
      ReportProblems(ctx.out, counts);
      return Exit::kReported;
    }
    ctx.out.Success(step.passed);
  }
  ctx.out.Print("\n");
  ctx.out.Success("All checks passed!");
  // Warnings do not fail the linter, but they are problems all the same.
  ReportProblems(ctx.out, counts);
  return Exit::kOk;
}

}  // namespace norvane::cmd
