#include "publish/publish.h"

#include <tuple>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "auth/credentials.h"
#include "json/fields.h"
#include "net/http_client.h"
#include "sys/fs.h"

namespace norvane::publish {

// The field tables of the portal's answer, found by the JSON record reader
// through the record's type.
auto FieldsOf(const SpaceResult*) {
  using json::F;
  return std::tuple{F("id", &SpaceResult::ID), F("version", &SpaceResult::Version), F("status", &SpaceResult::Status)};
}
auto FieldsOf(const BuildResult*) {
  using json::F;
  return std::tuple{F("checksum", &BuildResult::Checksum), F("size", &BuildResult::Size),
                    F("duration", &BuildResult::Duration)};
}
auto FieldsOf(const PublishResult*) {
  using json::F;
  using R = PublishResult;
  return std::tuple{F("status", &R::Status), F("space", &R::Space),   F("build", &R::Build),
                    F("error", &R::Error),   F("errors", &R::Errors), F("log", &R::Log)};
}

namespace {

// A version part as a release may carry it: digits only, within 64 bits.
bool IsVersionPart(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// A base-10 integer as the bump rules read it: an optional sign, then digits.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// A part plus one, wrapping like the integers the version parts are read into.
int64_t Next(const std::string& part) {
  return static_cast<int64_t>(static_cast<uint64_t>(ParseInt(part).value_or(0)) + 1);
}

}  // namespace

base::Result<PublishResult> DecodeResult(std::string_view body) { return json::DecodeRecord<PublishResult>(body); }

base::Result<PublishResult> UploadSource(const std::string& portal, const std::string& token,
                                        const std::string& archive, const manifest::SpaceManifest& m,
                                        std::stop_token stop) {
  if (!auth::UsableToken(token)) return base::Fail("the token holds a character no token has");
  net::ClientRequest request{
      .method = "POST",
      .url = portal + "/api/publish",
      .headers = {{"Authorization", "Bearer " + token}},
      .form = {net::FormPart{.name = "manifest", .data = manifest::Compact(m)},
               net::FormPart{.name = "source",
                             .filename = sys::BaseName(archive),
                             .content_type = "application/octet-stream",
                             .file = archive}},
      .connect_timeout = std::chrono::seconds(30),
      .total_timeout = std::chrono::milliseconds(0),
      .stop = stop,
      // A redirect is no acceptance: followed, it would turn into a GET
      // without the body whose answer could read like a success.
      .follow_redirects = false,
  };
  auto response = net::SendHttp(request);
  if (!response) {
    if (stop.stop_requested()) return base::Fail("interrupted");
    return base::Unexpected(base::Wrapf(response.error(), "upload failed"));
  }
  if (response->status == 401) return base::Fail("authentication failed — run 'norvane login' to re-authenticate");
  if (response->status >= 300 && response->status < 400) {
    if (response->location.empty()) {
      return base::Failf("upload not accepted: the portal answered {} with a redirect and no target", response->status);
    }
    return base::Failf("upload not accepted: the portal answered {} with a redirect to {}", response->status,
                      response->location);
  }
  auto result = DecodeResult(response->body);
  if (!result) return base::Failf("unexpected response: {}", response->body);
  if (response->status < 300) {
    // Only a result that names its status is an answer to the upload.
    if (result->Status.empty()) return base::Failf("unexpected response: {}", response->body);
    return result;
  }
  if (!result->Error.empty()) return base::Fail(result->Error);
  if (!result->Errors.empty()) return base::Fail(fmt::format("{}", fmt::join(result->Errors, "; ")));
  return base::Failf("server returned {}", response->status);
}

std::string FormatBytes(int64_t bytes) {
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
}

std::string BumpPatch(const std::string& version) {
  std::vector<std::string> p = SplitDots(version);
  if (p.size() != 3) return version;
  return fmt::format("{}.{}.{}", p[0], p[1], Next(p[2]));
}

std::string BumpMinor(const std::string& version) {
  std::vector<std::string> p = SplitDots(version);
  if (p.size() != 3) return version;
  return fmt::format("{}.{}.0", p[0], Next(p[1]));
}

std::string BumpMajor(const std::string& version) {
  std::vector<std::string> p = SplitDots(version);
  if (p.size() != 3) return version;
  return fmt::format("{}.0.0", Next(p[0]));
}

std::optional<std::string> CheckVersion(const std::string& text) {
  // The manifest's rule, with nothing after the numbers (the version becomes
  // a tag) and each number within what the bump rules can count.
  auto core = manifest::ParseVersion(text);
  if (core && core->Rest.empty() && IsVersionPart(core->Major) && IsVersionPart(core->Minor) &&
      IsVersionPart(core->Patch)) {
    return std::nullopt;
  }
  return "must be semver (x.y.z)";
}

base::Result<std::vector<std::string>> SetVersionInFiles(const std::string& root, const std::string& old_version,
                                                        const std::string& new_version) {
  const std::string search = fmt::format("\"version\": \"{}\"", old_version);
  const std::string replacement = fmt::format("\"version\": \"{}\"", new_version);
  std::vector<std::string> changed;
  for (const char* name : {"package.json", "space.manifest.json"}) {
    const std::string path = sys::JoinPath(root, name);
    auto content = sys::ReadFileInside(root, path);
    if (!content) continue;
    const size_t at = content->find(search);
    if (at != std::string::npos) content->replace(at, search.size(), replacement);
    // Replaced, never truncated in place: a kill during the write leaves the old file.
    if (base::Status written = sys::WriteFileAtomic(path, *content, 0644); !written) {
      return base::Unexpected(base::Wrapf(written.error(), "failed to update {}", name));
    }
    if (at != std::string::npos && old_version != new_version) changed.emplace_back(name);
  }
  return changed;
}

}  // namespace norvane::publish
