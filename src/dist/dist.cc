#include "dist/dist.h"

#include <ctime>

#include <fmt/format.h>

#include "brain/brain.h"
#include "sys/clock.h"
#include "sys/crypto.h"
#include "sys/fs.h"

namespace norvane::dist {

namespace {

// The current time in UTC as RFC 3339 in whole seconds ("2025-01-31T09:05:00Z").
std::string NowUTC() { return sys::FormatUtc(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace

std::string BundlePath(const std::string& root, const std::string& id) {
  return sys::JoinPath(root, "dist", fmt::format("space-{}.iife.js", id));
}

base::Status CopyBrain(const std::string& root) {
  std::string brain_dir = sys::JoinPath(root, "brain");
  if (!sys::IsDir(brain_dir)) return {};
  if (auto copied = brain::CopyBrainDir(brain_dir, sys::JoinPath(root, "dist", "brain"), true); !copied) {
    return base::Unexpected(base::Error::Wrap("failed to copy brain files", copied.error()));
  }
  return {};
}

base::Result<manifest::BuildMeta> Fingerprint(const std::string& root, const std::string& id) {
  std::string bundle_path = BundlePath(root, id);
  // Hashed in pieces: a bundle may be large, and it is read only as a
  // regular file inside the project.
  auto bundle = sys::Sha256File(root, bundle_path);
  if (!bundle) return base::Unexpected(base::Wrapf(bundle.error(), "bundle not found at {}", bundle_path));
  return manifest::BuildMeta{.Checksum = bundle->hex,
                             .Size = static_cast<int64_t>(bundle->size),
                             .HostAPIVersion = kHostAPIVersion,
                             .BuiltAt = NowUTC()};
}

base::Status WriteOutputManifest(const std::string& root, const manifest::BuildMeta& meta) {
  // Read again rather than passed in, so that the output reflects the file
  // as it is after Vite ran.
  auto raw = manifest::ReadRaw(root);
  if (!raw) return base::Unexpected(raw.error());
  return manifest::WriteWithBuild(sys::JoinPath(root, "dist"), *raw, meta);
}

}  // namespace norvane::dist
