#include "dist/dist.h"

#include <ctime>
#include <variant>

#include "brain/brain.h"
#include "base/safe_text.h"
#include "json/writer.h"
#include "project/paths.h"
#include "sys/clock.h"
#include "sys/crypto.h"
#include "sys/fs.h"

namespace norvane::dist {

namespace {

// The current time in UTC as RFC 3339 in whole seconds ("2025-01-31T09:05:00Z").
std::string NowUTC() { return sys::FormatUtc(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ"); }

// Member `name` of `object` when it holds a T, else nullptr.
template <typename T>
const T* MemberOf(const json::Object& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : std::get_if<T>(&it->second.v);
}

}  // namespace

base::Status CopyBrain(const std::string& root) {
  const std::string brain_dir = project::BrainDir(root);
  if (!sys::IsDir(brain_dir)) return {};
  if (auto copied = brain::CopyBrainDir(brain_dir, project::DistBrainDir(root), brain::Documents::kEncoded);
      !copied) {
    return base::Unexpected(base::Error::Wrap("failed to copy brain files", copied.error()));
  }
  return {};
}

base::Result<manifest::BuildMeta> Fingerprint(const std::string& root, const std::string& id) {
  const std::string bundle_path = project::BundlePath(root, id);
  // Hashed in pieces: a bundle may be large, and it is read only as a
  // regular file inside the project.
  auto bundle = sys::Sha256File(root, bundle_path);
  if (!bundle) {
    // The id names the file and may hold anything; the message, which names
    // the file twice, reaches the terminal.
    return base::Unexpected(
        base::Error(base::EscapedName(base::Wrapf(bundle.error(), "bundle not found at {}", bundle_path).message())));
  }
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
  return manifest::WriteWithBuild(project::DistDir(root), *raw, meta);
}

base::Status WriteIfChanged(const std::string& dir, const std::string& path, const std::string& text) {
  if (auto old = sys::ReadFileInside(dir, path); old && *old == text) return {};
  // Written like every other user-facing file: a reader never sees half of it.
  return sys::WriteFileAtomic(path, text, 0644);
}

void KeepBuildTime(std::string_view old, manifest::BuildMeta& meta) {
  auto raw = manifest::DecodeRaw(old);
  if (!raw) return;
  const auto* block = MemberOf<json::Object>(*raw, "build");
  if (block == nullptr) return;
  const auto* checksum = MemberOf<std::string>(*block, "checksum");
  const auto* size = MemberOf<double>(*block, "size");
  const auto* built_at = MemberOf<std::string>(*block, "builtAt");
  if (checksum == nullptr || *checksum != meta.Checksum || size == nullptr ||
      *size != static_cast<double>(meta.Size) || built_at == nullptr) {
    return;
  }
  meta.BuiltAt = *built_at;
}

base::Status PrepareDist(const std::string& root, const std::string& id, BrainCopy brain, json::Object raw) {
  const std::string dist = project::DistDir(root);
  if (brain == BrainCopy::kAlways || !sys::IsDir(project::DistBrainDir(root))) {
    if (auto copied = CopyBrain(root); !copied) return copied;
  }
  auto meta = Fingerprint(root, id);
  if (!meta) return {};
  const std::string output_path = project::OutputManifestPath(root);
  if (auto old = sys::ReadFileInside(dist, output_path)) KeepBuildTime(*old, *meta);
  auto output = manifest::EncodeWithBuild(raw, *meta);  // also puts the block into raw
  if (!output) return base::Unexpected(output.error());
  if (auto st = WriteIfChanged(dist, output_path, *output); !st) return st;
  std::string copy;
  if (auto st = json::AppendIndented(copy, json::Value{std::move(raw)}, 0); !st) return st;
  copy += "\n";
  return WriteIfChanged(dist, sys::JoinPath(dist, project::kManifestName), copy);
}

}  // namespace norvane::dist
