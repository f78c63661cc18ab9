// The space manifest (space.manifest.json): its records, the two readers,
// the output-manifest writer, the compact form and validation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "project/paths.h"

namespace norvane::manifest {

inline constexpr const char* kFileName = project::kManifestName;

struct Author {
  std::string Name;   // "name"
  std::string Email;  // "email"
  std::string URL;    // "url"
};

struct Navigation {
  std::string Label;  // "label"
  std::string Icon;   // "icon"
  std::string To;     // "to"
  int64_t Order = 0;  // "order"
};

struct ToolbarItem {
  std::string ID;      // "id"
  std::string Icon;    // "icon"
  std::string Label;   // "label"
  std::string Action;  // "action"
  std::string To;      // "to"
};

struct Page {
  std::string Path;                  // "path"
  std::string Label;                 // "label"
  std::string Icon;                  // "icon"
  bool Default = false;              // "default"
  bool RequiresContext = false;      // "requiresContext"
  std::string Component;             // "component"
  std::vector<ToolbarItem> Toolbar;  // "toolbar"
};

struct ContextMenuAction {
  std::string Type;                          // "type"
  std::string SpaceID;                       // "spaceId"
  std::string Page;                          // "page"
  std::string Mode;                          // "mode"
  std::string RequestType;                   // "requestType"
  json::Object Params;                  // "params"
  std::map<std::string, std::string> Query;  // "query"
};

struct ContextMenuItem {
  std::string ID;                           // "id"
  std::string Label;                        // "label"
  std::string Icon;                         // "icon"
  std::string Type;                         // "type"
  bool Disabled = false;                    // "disabled"
  std::string Shortcut;                     // "shortcut"
  std::vector<ContextMenuItem> Children;    // "children"
  std::optional<ContextMenuAction> Action;  // "action"
};

struct Dependencies {
  std::vector<std::string> Spaces;  // "spaces"
  std::vector<std::string> Skills;  // "skills"
};

struct Permissions {
  bool CanAccessNetwork = false;     // "canAccessNetwork"
  bool CanAccessFileSystem = false;  // "canAccessFileSystem"
  bool CanRunCommands = false;       // "canRunCommands"
};

struct Theme {
  std::string Color;  // "color"
  std::string Bg;     // "bg"
};

struct Hooks {
  std::string PreBuild;   // "preBuild"
  std::string PostBuild;  // "postBuild"
  std::string PreDev;     // "preDev"
  std::string PostDev;    // "postDev"
};

struct SpaceManifest {
  std::string ID;                                                   // "id"
  std::string Name;                                                 // "name"
  std::string Version;                                              // "version"
  std::string Description;                                          // "description"
  manifest::Author Author;                                          // "author"
  std::string Icon;                                                 // "icon"
  std::string Scope;                                                // "scope"
  std::string MinNorvaneVersion;                                    // "minNorvaneVersion"
  manifest::Navigation Navigation;                                  // "navigation"
  std::optional<std::vector<Page>> Pages;                           // "pages" (absent/null: nullopt)
  std::vector<ToolbarItem> Toolbar;                                 // "toolbar"
  std::map<std::string, std::vector<ContextMenuItem>> ContextMenus;  // "contextMenus"
  std::string Agent;                                                // "agent"
  std::vector<std::string> Skills;                                  // "skills"
  std::optional<manifest::Dependencies> Dependencies;               // "dependencies"
  std::optional<manifest::Permissions> Permissions;                 // "permissions"
  std::vector<std::string> Screenshots;                             // "screenshots"
  std::vector<std::string> Keywords;                                // "keywords"
  bool Recommended = false;                                         // "recommended"
  std::optional<manifest::Theme> Theme;                             // "theme"
  std::optional<manifest::Hooks> Hooks;                             // "hooks"

  // The pages, empty when the manifest has none.
  const std::vector<Page>& PageList() const {
    static const std::vector<Page> kNone;
    return Pages ? *Pages : kNone;
  }
};

// Build metadata written into the output manifest's "build" member.
struct BuildMeta {
  std::string Checksum;        // "checksum": SHA-256 of the bundle, lower-case hex
  int64_t Size = 0;            // "size": bundle length in bytes
  std::string HostAPIVersion;  // "hostApiVersion"
  std::string BuiltAt;         // "builtAt": RFC 3339 UTC, whole seconds, "Z"
};

// True when an entry named space.manifest.json exists in `dir` ("" = cwd).
bool Exists(const std::string& dir);

// Reads and decodes dir/space.manifest.json, which must be a regular file
// inside `dir` (links resolved) of at most 16 MiB. Errors: "could not read
// space.manifest.json: ..." and "invalid JSON in space.manifest.json: ...".
base::Result<SpaceManifest> Read(const std::string& dir);

// Reads the manifest's top-level object in its generic form (same errors).
base::Result<json::Object> ReadRaw(const std::string& dir);

// Sets raw["build"] to `meta` and replaces dir/manifest.json atomically with
// the output format. Returns the write's error unchanged.
base::Status WriteWithBuild(const std::string& dir, json::Object& raw, const BuildMeta& meta);

// The decoding steps of Read and ReadRaw on bytes already read; errors carry
// the reader's description only ("unexpected end of JSON input").
base::Result<SpaceManifest> Decode(std::string_view data);
base::Result<json::Object> DecodeRaw(std::string_view data);

// The output manifest's bytes for `raw` with "build" set to `meta` (the
// encoding step of WriteWithBuild). Fails only on a NaN or infinite number.
base::Result<std::string> EncodeWithBuild(json::Object& raw, const BuildMeta& meta);

// The compact one-line JSON form of the record.
std::string Compact(const SpaceManifest& m);

// Whether `id` is a valid space id, which is also what a new project may be
// named: a lowercase letter, then lowercase letters, digits and hyphens.
bool ValidID(std::string_view id);

// ValidID's rule as a pattern, for the schema.
inline constexpr std::string_view kIDPattern = "^[a-z][a-z0-9-]*$";

// The release numbers a version starts with: "MAJOR.MINOR.PATCH", each one
// or more ASCII digits, and whatever follows them ("-beta", ".4", "").
struct VersionCore {
  std::string_view Major, Minor, Patch;
  std::string_view Rest;
};

// The release numbers at the start of `text`; none when it does not start
// with three dot-separated runs of digits. The manifest's rule wants them and
// allows any rest; publish wants nothing after them.
std::optional<VersionCore> ParseVersion(std::string_view text);

// The manifest's version rule as a pattern, for the schema: ParseVersion
// finds release numbers, whatever follows them.
inline constexpr std::string_view kVersionPattern = "^[0-9]+\\.[0-9]+\\.[0-9]+";

// The values "scope" may have.
inline constexpr std::array<std::string_view, 3> kScopes = {"company", "project", "both"};

// The broken rules, in rule order; empty when the manifest is valid.
std::vector<std::string> Validate(const SpaceManifest& m);

// The JSON Schema (draft 2020-12) of space.manifest.json, made from the
// records' field tables and their schema notes: it accepts what Read and
// Validate accept, but for null members (read as missing), integers written
// as 1e2 or 100.0 (refused by Read) and keys in another case (read too).
// Fails only on a fault in the notes (one naming no member).
base::Result<json::Value> Schema();

}  // namespace norvane::manifest
