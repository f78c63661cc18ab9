#include "cmd/report.h"

#include <algorithm>

#include "json/writer.h"

namespace norvane::cmd {

void Report::Set(std::string_view key, json::Value value) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  if (it != members_.end()) {
    it->second = std::move(value);
    return;
  }
  members_.emplace_back(std::string(key), std::move(value));
}

void Report::SetText(std::string_view key, std::string_view text) { Set(key, JsonText(text)); }

void Report::SetNumber(std::string_view key, int64_t n) { Set(key, JsonNumber(n)); }

void Report::SetBool(std::string_view key, bool b) { Set(key, json::Value{b}); }

void Report::SetList(std::string_view key, const std::vector<std::string>& texts) {
  json::Array list;
  for (const std::string& t : texts) list.push_back(JsonText(t));
  Set(key, json::Value{std::move(list)});
}

// The first message wins: a cause the handler has already given stays when RunForDocument passes
// on a returned error afterwards.
void Report::Fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

base::Result<std::string> Report::Document(bool ok) const {
  std::vector<std::pair<std::string, json::Value>> head;
  head.emplace_back("ok", json::Value{ok});
  if (!ok) {
    const std::string error = failure_           ? *failure_
                              : !log.errors.empty() ? log.errors.front()
                                                    : std::string("failed");
    head.emplace_back("error", JsonText(error));
  }
  json::Array warnings;
  for (const std::string& w : log.warnings) warnings.push_back(JsonText(w));
  head.emplace_back("warnings", json::Value{std::move(warnings)});

  std::string out = "{";
  bool first = true;
  using Members = std::vector<std::pair<std::string, json::Value>>;
  for (const Members* members : {static_cast<const Members*>(&head), &members_}) {
    for (const auto& [key, value] : *members) {
      out += first ? "" : ",";
      first = false;
      json::AppendNewline(out, 1);
      json::AppendString(out, key);
      out += ": ";
      if (auto st = json::AppendIndented(out, value, 1); !st) return base::Unexpected(st.error());
    }
  }
  json::AppendNewline(out, 0);
  out += "}\n";
  return out;
}

json::Value JsonText(std::string_view text) { return json::Value{std::string(text)}; }

json::Value JsonNumber(int64_t n) { return json::Value{static_cast<double>(n)}; }

Flag JsonFlag() {
  return {"json", "Print one JSON document on standard output; all else goes to standard error", &FlagValues::json};
}

std::string WithJsonDocument(std::string_view help, std::string_view shape) {
  std::string text(help);
  text += "\n\nWith --json, standard output holds one JSON document and nothing else:\n";
  text += shape;
  return text;
}

// The version and platform here are sample text; RunVersion reports kVersion and kPlatform.
const std::string_view kVersionDocument = R"(  {"ok": true, "warnings": [], "version": "0.3.0", "platform": "linux-x64"})";
const std::string_view kValidateDocument =
    R"(  {"ok": true|false, "error": "<error line, only when not ok>", "warnings": ["<warning line>", ...],
   "errors": ["<broken manifest rule>", ...], "id": "<id>", "version": "<version>"}
  id and version are there once the manifest has been read.)";
const std::string_view kBuildDocument =
    R"(  {"ok": true|false, "error": "<only when not ok>", "warnings": [...], "id": "<id>", "version": "<version>",
   "entryOnly": true|false, "entry": "<path of src/entry.ts>",
   "runtime": {"name": "bun|node", "version": "<version>"},
   "bundle": "<path of dist/space-<id>.iife.js>", "size": <bytes>, "checksum": "<sha-256, hex>",
   "hostApiVersion": "0.2.0", "builtAt": "<RFC 3339 time>", "manifest": "<path of dist/manifest.json>"}
  Each member is there once the build has got that far; Vite's, the package manager's and the
  hooks' output goes to standard error.)";
// RunInstall sets installPath only after it has found dist/ and the bundle, so a run that stops
// earlier has no such member.
const std::string_view kRunDocument =
    R"(  {"ok": true|false, "error": "<only when not ok>", "warnings": [...], "id": "<id>", "version": "<version>",
   "installPath": "<the install folder>"})";
const std::string_view kWhoamiDocument =
    R"(  {"ok": true|false, "error": "<only when not ok>", "warnings": [...], "loggedIn": true|false,
   "portal": "<portal address>", "user": {"id": "<id>", "name": "<name>", "email": "<e-mail>"}}
  loggedIn is true only when the portal confirmed the token; portal is there when a login
  exists, user when the portal or the stored login names one. The token is never shown.)";
const std::string_view kPublishDocument =
    R"(  publish --json needs --dry-run (without it: {"ok": false, "error": "..."}, exit 1):
  {"ok": true|false, "error": "<only when not ok>", "warnings": [...], "dryRun": true,
   "id": "<id>", "name": "<name>", "version": "<version>", "tag": "v<version>",
   "errors": ["<broken manifest rule>", ...],
   "files": [{"name": "<path in the archive>", "size": <bytes>}, ...], "fileCount": <n>,
   "totalSize": <bytes>, "limit": <bytes>, "archiveSize": <bytes, not when over the limit>})";
const std::string_view kCheckDocument =
    R"(  {"ok": true|false, "error": "<only when not ok>", "warnings": [...],
   "typeCheck": {"passed": true|false, "problems": <n>} or null when it did not run,
   "lint": {"passed": true|false, "problems": <n>} or null when it did not run}
  The tools' own output goes to standard error.)";

}  // namespace norvane::cmd
