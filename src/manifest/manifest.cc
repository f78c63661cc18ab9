#include "manifest/manifest.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "json/fields.h"
#include "json/schema.h"
#include "sys/fs.h"

namespace norvane::manifest {

namespace {

using json::Decoder;
using json::Kind;

}  // namespace

// The field tables live in the manifest's own namespace, where the JSON
// record reader finds them by the record's type.
using json::F;
using json::kOmit;

// Each record's members in declaration order, shared by decoding and the
// compact form.
auto FieldsOf(const Author*) {
  return std::tuple{F("name", &Author::Name), F("email", &Author::Email, kOmit), F("url", &Author::URL, kOmit)};
}
auto FieldsOf(const Navigation*) {
  return std::tuple{F("label", &Navigation::Label), F("icon", &Navigation::Icon), F("to", &Navigation::To),
                    F("order", &Navigation::Order)};
}
auto FieldsOf(const ToolbarItem*) {
  return std::tuple{F("id", &ToolbarItem::ID), F("icon", &ToolbarItem::Icon), F("label", &ToolbarItem::Label),
                    F("action", &ToolbarItem::Action, kOmit), F("to", &ToolbarItem::To, kOmit)};
}
auto FieldsOf(const Page*) {
  return std::tuple{F("path", &Page::Path),
                    F("label", &Page::Label),
                    F("icon", &Page::Icon, kOmit),
                    F("default", &Page::Default, kOmit),
                    F("requiresContext", &Page::RequiresContext, kOmit),
                    F("component", &Page::Component, kOmit),
                    F("toolbar", &Page::Toolbar, kOmit)};
}
auto FieldsOf(const ContextMenuAction*) {
  return std::tuple{F("type", &ContextMenuAction::Type),
                    F("spaceId", &ContextMenuAction::SpaceID, kOmit),
                    F("page", &ContextMenuAction::Page, kOmit),
                    F("mode", &ContextMenuAction::Mode, kOmit),
                    F("requestType", &ContextMenuAction::RequestType, kOmit),
                    F("params", &ContextMenuAction::Params, kOmit),
                    F("query", &ContextMenuAction::Query, kOmit)};
}
auto FieldsOf(const ContextMenuItem*) {
  return std::tuple{F("id", &ContextMenuItem::ID, kOmit),
                    F("label", &ContextMenuItem::Label, kOmit),
                    F("icon", &ContextMenuItem::Icon, kOmit),
                    F("type", &ContextMenuItem::Type, kOmit),
                    F("disabled", &ContextMenuItem::Disabled, kOmit),
                    F("shortcut", &ContextMenuItem::Shortcut, kOmit),
                    F("children", &ContextMenuItem::Children, kOmit),
                    F("action", &ContextMenuItem::Action, kOmit)};
}
auto FieldsOf(const Dependencies*) {
  return std::tuple{F("spaces", &Dependencies::Spaces, kOmit), F("skills", &Dependencies::Skills, kOmit)};
}
auto FieldsOf(const Permissions*) {
  return std::tuple{F("canAccessNetwork", &Permissions::CanAccessNetwork, kOmit),
                    F("canAccessFileSystem", &Permissions::CanAccessFileSystem, kOmit),
                    F("canRunCommands", &Permissions::CanRunCommands, kOmit)};
}
auto FieldsOf(const Theme*) { return std::tuple{F("color", &Theme::Color), F("bg", &Theme::Bg)}; }
auto FieldsOf(const Hooks*) {
  return std::tuple{F("preBuild", &Hooks::PreBuild, kOmit), F("postBuild", &Hooks::PostBuild, kOmit),
                    F("preDev", &Hooks::PreDev, kOmit), F("postDev", &Hooks::PostDev, kOmit)};
}
auto FieldsOf(const SpaceManifest*) {
  using M = SpaceManifest;
  return std::tuple{F("id", &M::ID),
                    F("name", &M::Name),
                    F("version", &M::Version),
                    F("description", &M::Description),
                    F("author", &M::Author),
                    F("icon", &M::Icon),
                    F("scope", &M::Scope),
                    F("minNorvaneVersion", &M::MinNorvaneVersion, kOmit),
                    F("navigation", &M::Navigation),
                    F("pages", &M::Pages),
                    F("toolbar", &M::Toolbar, kOmit),
                    F("contextMenus", &M::ContextMenus, kOmit),
                    F("agent", &M::Agent, kOmit),
                    F("skills", &M::Skills, kOmit),
                    F("dependencies", &M::Dependencies, kOmit),
                    F("permissions", &M::Permissions, kOmit),
                    F("screenshots", &M::Screenshots, kOmit),
                    F("keywords", &M::Keywords, kOmit),
                    F("recommended", &M::Recommended, kOmit),
                    F("theme", &M::Theme, kOmit),
                    F("hooks", &M::Hooks, kOmit)};
}

// What the schema says beyond the members' types: a name and a description
// for each record, and notes on members. `required` marks exactly the members
// whose empty value Validate rejects; patterns and choices are Validate's own
// constants.
using json::FieldNote;
using json::RecordNote;

RecordNote SchemaNotesOf(const Author*) {
  static constexpr FieldNote kFields[] = {
      {.key = "name", .description = "The author's name.", .required = true},
      {.key = "email", .description = "The author's e-mail address."},
      {.key = "url", .description = "The author's web address."},
  };
  return {.name = "Author", .description = "Who made the space.", .fields = kFields};
}
RecordNote SchemaNotesOf(const Navigation*) {
  static constexpr FieldNote kFields[] = {
      {.key = "label", .description = "Text of the navigation entry.", .required = true},
      {.key = "icon", .description = "Icon name, such as i-lucide-box."},
      {.key = "to", .description = "Navigation target."},
      {.key = "order", .description = "Position among the application's navigation entries."},
  };
  return {.name = "Navigation", .description = "The space's entry in the application's navigation.", .fields = kFields};
}
RecordNote SchemaNotesOf(const ToolbarItem*) {
  static constexpr FieldNote kFields[] = {
      {.key = "icon", .description = "Icon name."},
      {.key = "action", .description = "Name of the action the item triggers."},
      {.key = "to", .description = "Navigation target."},
  };
  return {.name = "ToolbarItem", .description = "An item of a toolbar.", .fields = kFields};
}
RecordNote SchemaNotesOf(const Page*) {
  static constexpr FieldNote kFields[] = {
      {.key = "path",
       .description = "The page's route within the space; the empty string is the index page. Its component is "
                      "pages/PATH.vue (pages/index.vue for the index), under src/ when src/pages/ exists."},
      {.key = "label", .description = "Page title."},
      {.key = "icon", .description = "Icon name."},
      {.key = "default", .description = "Marks the space's default page."},
      {.key = "component", .description = "Project-relative path of the page's component file, instead of the "
                                          "one derived from the path."},
      {.key = "toolbar", .description = "Toolbar items of this page."},
  };
  return {.name = "Page", .description = "A page of the space.", .fields = kFields};
}
RecordNote SchemaNotesOf(const ContextMenuAction*) {
  static constexpr FieldNote kFields[] = {
      {.key = "params", .description = "Parameters: any JSON values."},
      {.key = "query", .description = "Query parameters."},
  };
  return {.name = "ContextMenuAction", .description = "What a context-menu item does.", .fields = kFields};
}
RecordNote SchemaNotesOf(const ContextMenuItem*) {
  static constexpr FieldNote kFields[] = {
      {.key = "children", .description = "The items of its submenu."},
  };
  return {.name = "ContextMenuItem", .description = "An item of a context menu.", .fields = kFields};
}
RecordNote SchemaNotesOf(const Dependencies*) {
  return {.name = "Dependencies", .description = "Spaces and skills the space depends on."};
}
RecordNote SchemaNotesOf(const Permissions*) {
  return {.name = "Permissions", .description = "What the space asks to be allowed to do."};
}
RecordNote SchemaNotesOf(const Theme*) {
  static constexpr FieldNote kFields[] = {
      {.key = "color", .description = "Foreground colour."},
      {.key = "bg", .description = "Background colour."},
  };
  return {.name = "Theme", .description = "The space's colours.", .fields = kFields};
}
RecordNote SchemaNotesOf(const Hooks*) {
  static constexpr FieldNote kFields[] = {
      {.key = "preBuild", .description = "Run by build before Vite."},
      {.key = "postBuild", .description = "Run by build once dist/ is finished."},
      {.key = "preDev", .description = "Accepted; dev does not run it."},
      {.key = "postDev", .description = "Accepted; dev does not run it."},
  };
  return {.name = "Hooks",
          .description = "Shell command lines, each run through sh -c in the project folder.",
          .fields = kFields};
}
RecordNote SchemaNotesOf(const SpaceManifest*) {
  static constexpr FieldNote kFields[] = {
      {.key = "id",
       .description = "The space's identifier: a lower-case letter, then lower-case letters, digits and hyphens. "
                      "It names the bundle (dist/space-ID.iife.js) and the install folder (~/.norvane/spaces/ID/).",
       .required = true,
       .pattern = kIDPattern},
      {.key = "name", .description = "Display name.", .required = true},
      {.key = "version",
       .description = "The space's version: three dot-separated numbers such as 0.1.0, optionally followed by "
                      "more (1.0.0-beta.1).",
       .required = true,
       .pattern = kVersionPattern},
      {.key = "description", .description = "One-line description.", .required = true},
      {.key = "author", .description = "Who made the space; the name is required.", .required = true},
      {.key = "icon", .description = "Icon name, such as i-lucide-box.", .required = true},
      {.key = "scope", .description = "The space's scope.", .required = true, .choices = kScopes},
      {.key = "minNorvaneVersion", .description = "Lowest version of the Norvane application the space needs."},
      {.key = "navigation",
       .description = "The space's entry in the application's navigation; the label is required.",
       .required = true},
      {.key = "pages",
       .description = "The space's pages, in order (at least one); src/entry.ts is generated from them.",
       .required = true},
      {.key = "toolbar", .description = "Toolbar items of the whole space."},
      {.key = "contextMenus", .description = "Context-menu items grouped under names."},
      {.key = "agent",
       .description = "Project-relative path of the agent document (Markdown with front matter naming id: and "
                      "name:), such as brain/agent.md."},
      {.key = "skills",
       .description = "Project-relative paths of the skill documents, such as brain/skills/default.md."},
      {.key = "keywords", .description = "Words to find the space by."},
      {.key = "hooks", .description = "Shell command lines run around a build."},
  };
  return {.name = "SpaceManifest",
          .description = "The manifest of a Norvane space: space.manifest.json in the project's root folder. "
                         "norvane matches keys exactly, else ignoring case, and ignores members it does not name; "
                         "build copies every member into dist/manifest.json.",
          .fields = kFields};
}

namespace {

// ---------------------------------------------------------------- files

void AppendBuild(std::string& out, const BuildMeta& meta) {
  out += '{';
  json::AppendNewline(out, 2);
  out += "\"checksum\": ";
  json::AppendString(out, meta.Checksum);
  out += ',';
  json::AppendNewline(out, 2);
  out += "\"size\": " + std::to_string(meta.Size) + ",";
  json::AppendNewline(out, 2);
  out += "\"hostApiVersion\": ";
  json::AppendString(out, meta.HostAPIVersion);
  out += ',';
  json::AppendNewline(out, 2);
  out += "\"builtAt\": ";
  json::AppendString(out, meta.BuiltAt);
  json::AppendNewline(out, 1);
  out += '}';
}

base::Result<std::string> ReadManifestFile(const std::string& dir) {
  // Only a regular file inside the project, and at most 16 MiB of it: a
  // FIFO or a link to /dev/zero must not hang or exhaust the tool.
  auto data = sys::ReadFileInside(dir, sys::JoinPath(dir, kFileName));
  if (!data) return base::Unexpected(base::Wrapf(data.error(), "could not read {}", kFileName));
  return data;
}

base::Error Invalid(const base::Error& cause) { return base::Wrapf(cause, "invalid JSON in {}", kFileName); }

}  // namespace

bool Exists(const std::string& dir) { return sys::Exists(sys::JoinPath(dir, kFileName)); }

base::Result<SpaceManifest> Decode(std::string_view data) { return json::DecodeRecord<SpaceManifest>(data); }

base::Result<json::Object> DecodeRaw(std::string_view data) {
  auto tokens = json::Tokenize(data);
  if (!tokens) return base::Unexpected(tokens.error());
  Decoder d(std::move(*tokens));
  // A top-level null reads as an empty object, like the typed reader's empty
  // record, so that the output manifest still has a map to hold "build".
  if (d.TakeNull()) return json::Object{};
  if (d.Peek() != Kind::kBeginObject) {
    d.Mismatch("object");
    return base::Unexpected(*d.error());
  }
  json::Value v;
  d.Any(v);
  if (d.error()) return base::Unexpected(*d.error());
  return std::move(std::get<json::Object>(v.v));
}

base::Result<SpaceManifest> Read(const std::string& dir) {
  auto data = ReadManifestFile(dir);
  if (!data) return base::Unexpected(data.error());
  auto m = Decode(*data);
  if (!m) return base::Unexpected(Invalid(m.error()));
  return m;
}

base::Result<json::Object> ReadRaw(const std::string& dir) {
  auto data = ReadManifestFile(dir);
  if (!data) return base::Unexpected(data.error());
  auto raw = DecodeRaw(*data);
  if (!raw) return base::Unexpected(Invalid(raw.error()));
  return raw;
}

base::Result<std::string> EncodeWithBuild(json::Object& raw, const BuildMeta& meta) {
  raw["build"] = json::Value{json::Object{
      {"checksum", {meta.Checksum}},
      {"size", {static_cast<double>(meta.Size)}},
      {"hostApiVersion", {meta.HostAPIVersion}},
      {"builtAt", {meta.BuiltAt}},
  }};
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : raw) {
    if (!first) out += ',';
    first = false;
    json::AppendNewline(out, 1);
    json::AppendString(out, key);
    out += ": ";
    if (key == "build") {
      AppendBuild(out, meta);  // declaration order, not sorted
    } else if (auto st = json::AppendIndented(out, value, 1); !st) {
      return base::Unexpected(st.error());
    }
  }
  json::AppendNewline(out, 0);
  out += "}\n";
  return out;
}

base::Status WriteWithBuild(const std::string& dir, json::Object& raw, const BuildMeta& meta) {
  auto out = EncodeWithBuild(raw, meta);
  if (!out) return base::Unexpected(out.error());
  return sys::WriteFileAtomic(sys::JoinPath(dir, project::kOutputManifestName), *out, 0644);
}

std::string Compact(const SpaceManifest& m) { return json::Compact(m); }

// "^[a-z][a-z0-9-]*$": a lower-case letter, then lower-case letters, digits and "-".
bool ValidID(std::string_view id) {
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<VersionCore> ParseVersion(std::string_view text) {
  // One run of digits, then `sep` unless it is the last of the three.
  auto digits = [&text](char sep) -> std::optional<std::string_view> {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || (sep != '\0' && (n == text.size() || text[n] != sep))) return std::nullopt;
    std::string_view run = text.substr(0, n);
    text.remove_prefix(sep != '\0' ? n + 1 : n);
    return run;
  };
  auto major = digits('.');
  if (!major) return std::nullopt;
  auto minor = digits('.');
  if (!minor) return std::nullopt;
  auto patch = digits('\0');
  if (!patch) return std::nullopt;
  return VersionCore{*major, *minor, *patch, text};
}

std::vector<std::string> Validate(const SpaceManifest& m) {
  std::vector<std::string> broken;
  if (!ValidID(m.ID)) {
    broken.emplace_back("id: must be lowercase alphanumeric with hyphens, starting with a letter");
  }
  if (m.Name.empty()) broken.emplace_back("name: must be a non-empty string");
  if (!ParseVersion(m.Version)) broken.emplace_back("version: must be a valid semver (e.g. 1.0.0)");
  if (m.Description.empty()) broken.emplace_back("description: must be a string");
  if (m.Author.Name.empty()) broken.emplace_back("author: must be an object with a name");
  if (m.Icon.empty()) broken.emplace_back("icon: must be a string");
  if (std::find(kScopes.begin(), kScopes.end(), m.Scope) == kScopes.end()) {
    broken.emplace_back("scope: must be \"company\", \"project\", or \"both\"");
  }
  if (m.PageList().empty()) broken.emplace_back("pages: must be a non-empty array");
  if (m.Navigation.Label.empty()) broken.emplace_back("navigation: must be an object");
  return broken;
}

base::Result<json::Value> Schema() {
  using json::Text;
  return json::SchemaDocument<SpaceManifest>({
      {"$schema", Text("https://json-schema.org/draft/2020-12/schema")},
      // Where the npm package's copy is served once published.
      {"$id", Text("https://unpkg.com/@norvane-space/cli/schema/space.manifest.schema.json")},
      {"title", Text("Norvane space manifest")},
  });
}

}  // namespace norvane::manifest
