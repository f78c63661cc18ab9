#include "dist/dist.h"

#include <ctime>

#include <fmt/format.h>

#include "brain/brain.h"
#include "sys/crypto.h"
#include "sys/fs.h"
#include "sys/safe_text.h"

namespace norvane::dist {

namespace {

// The current time in UTC as RFC 3339 in whole seconds ("2025-01-31T09:05:00Z").
std::string NowUTC() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

std::string BundlePath(const std::string& root, const std::string& id) {
  return sys::JoinPath(root, "dist", fmt::format("space-{}.iife.js", id));
}

sys::Status CopyBrain(const std::string& root) {
  std::string brain_dir = sys::JoinPath(root, "brain");
  if (!sys::IsDir(brain_dir)) return {};
  if (auto copied = brain::CopyBrainDir(brain_dir, sys::JoinPath(root, "dist", "brain"), true); !copied) {
    return sys::Unexpected(sys::Error::Wrap("failed to copy brain files", copied.error()));
  }
  return {};
}

sys::Result<manifest::BuildMeta> Fingerprint(const std::string& root, const std::string& id) {
  std::string bundle_path = BundlePath(root, id);
  // Hashed in pieces: a bundle may be large, and it is read only as a
  // regular file inside the project.
  auto bundle = sys::Sha256File(root, bundle_path);
  if (!bundle) {
    // The id names the file and may hold anything; the message, which names
    // the file twice, reaches the terminal.
    return sys::Unexpected(
        sys::Error(sys::EscapedName(sys::Wrapf(bundle.error(), "bundle not found at {}", bundle_path).message())));
  }
  return manifest::BuildMeta{.Checksum = bundle->hex,
                             .Size = static_cast<int64_t>(bundle->size),
                             .HostAPIVersion = kHostAPIVersion,
                             .BuiltAt = NowUTC()};
}

sys::Status WriteOutputManifest(const std::string& root, const manifest::BuildMeta& meta) {
  // Read again rather than passed in, so that the output reflects the file
  // as it is after Vite ran.
  auto raw = manifest::ReadRaw(root);
  if (!raw) return sys::Unexpected(raw.error());
  return manifest::WriteWithBuild(sys::JoinPath(root, "dist"), *raw, meta);
}

}  // namespace norvane::dist
