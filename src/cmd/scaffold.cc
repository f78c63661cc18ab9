// `scaffold`: creates a new space project from the built-in templates.
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "cmd/cmd.h"
#include "cmd/handlers.h"
#include "manifest/manifest.h"
#include "scaffold/template.h"
#include "sys/fs.h"
#include "ui/form.h"
#include "ui/output.h"
#include "ui/spinner.h"

namespace norvane::cmd {

namespace {

constexpr std::string_view kNameRule = "must be lowercase alphanumeric with hyphens, starting with a letter";

struct TemplateFile {
  std::string_view name;    // relative to templates/space/
  std::string_view output;  // relative to the project folder
};

// Made under the project folder, in this order.
constexpr std::array<std::string_view, 5> kFolders = {"src/pages", "src/components", "src/composables",
                                                      "brain/skills", ".github/workflows"};

// Rendered in this order. The last two, the lint configuration and the type
// declarations for Vite and .vue imports, are what a fresh project needs for
// its own `check` script (vue-tsc and ESLint) to pass.
constexpr std::array<TemplateFile, 12> kBaseFiles = {{
    {"space.manifest.json.tmpl", "space.manifest.json"},
    {"package.json.tmpl", "package.json"},
    {"vite.config.ts.tmpl", "vite.config.ts"},
    {"index.vue.tmpl", "src/pages/index.vue"},
    {"agent.md.tmpl", "brain/agent.md"},
    {"skill.md.tmpl", "brain/skills/default.md"},
    {"build.yml.tmpl", ".github/workflows/build.yml"},
    {"tsconfig.json.tmpl", "tsconfig.json"},
    {"gitignore.tmpl", ".gitignore"},
    {"readme.md.tmpl", "README.md"},
    {"eslint.config.js.tmpl", "eslint.config.js"},
    {"env.d.ts.tmpl", "src/env.d.ts"},
}};

constexpr std::array<TemplateFile, 2> kTestFiles = {{
    {"e2e/playwright.config.ts.tmpl", "playwright.config.ts"},
    {"e2e/space.spec.ts.tmpl", "e2e/space.spec.ts"},
}};

bool ValidName(const std::string& name) { return manifest::ValidID(name); }

// Asks for the space name on the terminal; only valid space ids can be
// submitted.
base::Result<std::string> AskName(const Context& ctx) {
  if (!ctx.in.terminal) {
    return base::Fail("no space name given and standard input is not a terminal — run 'norvane scaffold <name>'");
  }
  return ui::AskText(ctx.out, ctx.in, {
      .title = "Space name",
      .description = "Lowercase alphanumeric with hyphens (e.g. my-space)",
      .check = [](const std::string& text) -> std::optional<std::string> {
        if (ValidName(text)) return std::nullopt;
        return std::string(kNameRule);
      },
  });
}

// Renders templates/space/<name> with `data` into the file `output`
// (0666 before the umask), which is replaced atomically.
base::Status RenderTemplate(std::string_view name, const std::string& output, const scaffold::ScaffoldData& data) {
  auto text = TemplateFS.Open("templates/space/" + std::string(name));
  if (!text) return base::Failf("template not found: {}", name);
  auto tmpl = scaffold::Template::Parse(*text);
  if (!tmpl) return base::Unexpected(base::Wrapf(tmpl.error(), "failed to parse template {}", name));
  return sys::WriteFileAtomic(output, tmpl->Execute(data), 0666);
}

template <size_t N>
base::Status RenderAll(const std::array<TemplateFile, N>& files, const std::string& root, const scaffold::ScaffoldData& data) {
  for (const TemplateFile& f : files) {
    if (auto done = RenderTemplate(f.name, sys::JoinPath(root, f.output), data); !done) {
      return base::Unexpected(base::Wrapf(done.error(), "failed to render {}", f.name));
    }
  }
  return {};
}

base::Status CreateFolder(const std::string& path) {
  if (auto made = sys::MkdirAll(path, 0755); !made) {
    return base::Unexpected(sys::WrapPath(made.error(), "failed to create directory", path));
  }
  return {};
}

// `e` with the working folder taken off the front of every path it names, so
// that errors show the project's paths as the user typed its name.
base::Error Relative(const Context& ctx, const base::Error& e) {
  if (ctx.cwd.empty()) return e;
  const std::string prefix = ctx.cwd == "/" ? "/" : ctx.cwd + "/";
  std::string text = e.message();
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    if (at == 0 || text[at - 1] == ' ') {
      text.erase(at, prefix.size());
    } else {
      at += prefix.size();
    }
  }
  return base::Error(std::move(text));
}

}  // namespace

Outcome RunScaffold(const Context& ctx, const Command&, const Args& args) {
  std::string name;
  if (!args.empty() && !args.front().empty()) {
    name = args.front();
  } else {
    auto asked = AskName(ctx);
    // A cancelled prompt is the user's choice, not a misuse of the command:
    // one line, no usage block, and still exit 1 for a script waiting on it.
    if (!asked && asked.error().message() == ui::kAborted) {
      ctx.out.Print("Cancelled.\n");
      return Exit::kReported;
    }
    if (!asked) return tl::unexpected(asked.error());
    name = std::move(*asked);
  }
  if (!ValidName(name)) return ReportError(ctx, "Invalid name: " + std::string(kNameRule));

  const std::string dir = sys::JoinPath(ctx.cwd, name);
  auto fail = [&](const base::Error& e) { return tl::unexpected(Relative(ctx, e)); };
  if (sys::EntryExists(dir)) return ReportError(ctx, fmt::format("Directory '{}' already exists", name));

  scaffold::ScaffoldData data = scaffold::MakeScaffoldData(name);
  const bool with_tests = ctx.flags.with_tests;
  if (with_tests) {
    data.TestScripts = ",\n    \"test:e2e\": \"playwright test\"";
    data.TestDevDependencies = ",\n    \"@playwright/test\": \"^1.50.0\"";
  }
  ctx.out.Info("Creating space: " + data.DisplayName);

  // The project folder itself is made with a plain mkdir, so that a folder
  // appearing after the check above is never written into.
  if (auto made = sys::Mkdir(dir, 0755); !made) {
    return fail(sys::WrapPath(made.error(), "failed to create directory", dir));
  }
  for (std::string_view folder : kFolders) {
    if (auto made = CreateFolder(sys::JoinPath(dir, folder)); !made) return fail(made.error());
  }
  if (auto done = RenderAll(kBaseFiles, dir, data); !done) return fail(done.error());

  if (with_tests) {
    if (auto made = CreateFolder(sys::JoinPath(dir, "e2e")); !made) return fail(made.error());
    if (auto done = RenderAll(kTestFiles, dir, data); !done) return fail(done.error());
    ctx.out.Info("E2E testing boilerplate added (Playwright)");
  }

  ctx.out.Success(fmt::format("Space '{}' created!", name));
  ctx.out.Print(fmt::format("\n  cd {}\n  bun install\n  norvane space dev\n\n", name));
  return Exit::kOk;
}

}  // namespace norvane::cmd
