// Publishing: the portal's answer, the upload, version bumps and sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace norvane::publish {

// The published space as the portal recorded it.
struct SpaceResult {
  std::string ID;       // "id"
  std::string Version;  // "version"
  std::string Status;   // "status"
};

// Facts about the portal's build.
struct BuildResult {
  std::string Checksum;  // "checksum"
  int64_t Size = 0;      // "size", bytes
  std::string Duration;  // "duration", as the portal wrote it
};

// The portal's answer to an upload.
struct PublishResult {
  std::string Status;                 // "status": approved, pending_review, build_failed, …
  std::optional<SpaceResult> Space;   // "space"
  std::optional<BuildResult> Build;   // "build"
  std::string Error;                  // "error"
  std::vector<std::string> Errors;    // "errors"
  std::string Log;                    // "log": build output
};

// Decodes an answer body with the manifest's JSON rules; the decoder's error otherwise.
base::Result<PublishResult> DecodeResult(std::string_view body);

// Sends the archive and the manifest's compact form to <portal>/api/publish
// as a chunked multipart body streamed from disk, with the bearer token; a
// 30 s connect limit and no overall one, since the portal builds before it
// answers. `stop`, once raised, ends the transfer with "interrupted".
// Redirects are not followed. Errors: "upload failed: …", "authentication
// failed — run 'norvane login' to re-authenticate" (401), "upload not
// accepted: the portal answered <3xx> with a redirect to <Location>",
// "unexpected response: <body>" (also for a 2xx whose body is no result with
// a status), and for a status of 400 or above the answer's error, its errors
// joined by "; ", or "server returned <status>".
base::Result<PublishResult> UploadSource(const std::string& portal, const std::string& token,
                                        const std::string& archive, const manifest::SpaceManifest& m,
                                        std::stop_token stop = {});

// "512 B", "1.5 KB", "2.5 MB" (binary units, one decimal).
std::string FormatBytes(int64_t bytes);

// "1.2.3" -> "1.2.4" / "1.3.0" / "2.0.0". A version without exactly three
// parts comes back unchanged; a part that is no integer counts as 0.
std::string BumpPatch(const std::string& version);
std::string BumpMinor(const std::string& version);
std::string BumpMajor(const std::string& version);

// The check of a version given to publish: nullopt for three parts of
// digits only (no sign, within 64 bits) joined by ".", else "must be semver
// (x.y.z)".
std::optional<std::string> CheckVersion(const std::string& text);

// Replaces the first `"version": "<old>"` in package.json, then in
// space.manifest.json, by the new version; a file that cannot be read is
// passed over. Each file is replaced atomically and keeps its mode, so a
// failed or interrupted write leaves the old content. Returns the names of
// the files whose version changed, in that order. Error: "failed to update
// <name>: …", the second file then untouched.
base::Result<std::vector<std::string>> SetVersionInFiles(const std::string& root, const std::string& old_version,
                                                        const std::string& new_version);

}  // namespace norvane::publish
