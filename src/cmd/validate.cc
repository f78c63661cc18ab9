// `norvane validate`: the manifest's rules, then warnings about the rest of
// the project (package.json version, page files, agent and skill documents).
#include <string>

#include "cmd/handlers.h"
#include "cmd/patterns.h"
#include "base/safe_text.h"
#include "cmd/report.h"
#include "json/reader.h"
#include "manifest/manifest.h"
#include "sys/fs.h"
#include "ui/output.h"

namespace norvane::cmd {

namespace {

// The one part of package.json that validate reads.
struct PackageMeta {
  std::string Version;  // "version"
};

// Decodes package.json's "version" member; a version that is not a string,
// a top level that is not an object or malformed JSON is an error.
base::Result<PackageMeta> ParsePackageMeta(std::string_view data) {
  auto tokens = json::Tokenize(data);
  if (!tokens) return base::Unexpected(tokens.error());
  json::Decoder d(std::move(*tokens));
  PackageMeta meta;
  static constexpr std::string_view kNames[] = {"version"};
  if (!d.TakeNull()) {
    d.Object("object", [&](std::string_view key) {
      if (json::MatchField(key, kNames) == 0) return d.String(meta.Version);
      d.Skip();
    });
  }
  if (d.error()) return base::Unexpected(*d.error());
  return meta;
}

// Warns when `text` has no front matter, or when its block lacks "id:" or
// "name:" (plain substring tests, not a YAML parse).
void ValidateFrontmatter(const ui::Output& out, const std::string& text, const std::string& name) {
  const std::optional<std::string_view> block = FrontMatter(text);
  const std::string shown = base::EscapedName(name);
  if (!block) {
    out.Warn(fmt::format("No frontmatter found in {}", shown));
    return;
  }
  if (block->find("id:") == std::string_view::npos) {
    out.Warn(fmt::format("Missing 'id:' in frontmatter of {}", shown));
  }
  if (block->find("name:") == std::string_view::npos) {
    out.Warn(fmt::format("Missing 'name:' in frontmatter of {}", shown));
  }
}

bool missing(const std::string& path) {
  auto kind = sys::Stat(path);
  return kind && *kind == sys::FileKind::kMissing;
}

}  // namespace

Outcome RunValidate(const Context& ctx, const Command&, const Args&) {
  ctx.report->SetList("errors", {});
  auto project = OpenProject(ctx);
  if (!project) return Exit::kReported;
  const std::string& root = project->root;
  const manifest::SpaceManifest& m = project->manifest;
  ctx.report->SetText("id", m.ID);
  ctx.report->SetText("version", m.Version);

  if (!ManifestValid(ctx, m)) return Exit::kReported;
  // Text from the project's files is shown escaped, here and in every warning below.
  using base::EscapedName;
  ctx.out.Success(fmt::format("Valid! Space \"{}\" v{}", EscapedName(m.ID), EscapedName(m.Version)));

  const std::string package_path = sys::JoinPath(root, "package.json");
  if (missing(package_path)) {
    ctx.out.Warn("package.json not found");
  } else if (auto data = sys::ReadFileInside(root, package_path); !data) {
    ctx.out.Warn(fmt::format("Failed to read package.json: {}", data.error().message()));
  } else if (auto meta = ParsePackageMeta(*data); !meta) {
    ctx.out.Warn(fmt::format("Failed to parse package.json: {}", meta.error().message()));
  } else if (!meta->Version.empty() && meta->Version != m.Version) {
    ctx.out.Warn(fmt::format("package.json version ({}) does not match manifest version ({})",
                             EscapedName(meta->Version), EscapedName(m.Version)));
  }

  const std::string page_root = sys::IsDir(sys::JoinPath(root, "src/pages")) ? sys::JoinPath(root, "src") : root;
  for (const manifest::Page& page : m.PageList()) {
    std::string component = !page.Component.empty() ? page.Component
                            : !page.Path.empty()    ? sys::JoinPath("pages", page.Path + ".vue")
                                                    : sys::JoinPath("pages", "index.vue");
    if (missing(sys::JoinPath(page_root, component))) {
      ctx.out.Warn(fmt::format("manifest page \"{}\" maps to \"{}\" but file not found",
                               page.Path.empty() ? "/" : EscapedName(page.Path), EscapedName(component)));
    }
  }

  if (!m.Agent.empty()) {
    if (auto text = sys::ReadFileInside(root, sys::JoinPath(root, m.Agent)); !text) {
      ctx.out.Warn(fmt::format("Agent file not found: {}", EscapedName(m.Agent)));
    } else {
      ValidateFrontmatter(ctx.out, *text, m.Agent);
    }
  }

  for (const std::string& skill : m.Skills) {
    if (missing(sys::JoinPath(root, skill))) ctx.out.Warn(fmt::format("Skill file not found: {}", EscapedName(skill)));
  }
  return Exit::kOk;
}

}  // namespace norvane::cmd
