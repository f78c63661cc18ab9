#include "publish/pack.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "publish/tar_gz.h"
#include "sys/remove.h"
#include "sys/signals.h"

namespace norvane::publish {

namespace {

bool HasBlockedEnding(std::string_view name) {
  for (std::string_view ending : blockedExtensions) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// Describes `path`, opened under the link policy as `fd`, for the archive.
base::Status TakeOne(base::Result<sys::Fd> fd, const std::string& path, std::string name, bool from_root,
                    const TakeFile& take) {
  if (!fd) return base::Unexpected(fd.error());
  auto info = sys::FdInfo(*fd, path);
  if (!info) return base::Unexpected(info.error());
  SourceFile file{.name = std::move(name),
                  .root = from_root,
                  .fd = std::move(*fd),
                  .size = info->size,
                  .perm = info->perm,
                  .mtime = static_cast<time_t>(info->mtime)};
  return take(file);
}

// Whether the walk takes an entry of an allowed folder: no hidden entries,
// no node_modules/ or dist/ folders, no blocked endings.
bool Packed(const sys::TreeEntry& e) {
  const std::string base = sys::BaseName(e.rel);
  if (base.starts_with('.')) return false;
  if (e.dir) return base != "node_modules" && base != "dist";
  return !HasBlockedEnding(base);
}

// Whether the packer takes the file at `rel` (relative to the root, "/"
// between parts) in its own right: a root file of the table, or a file of an
// allowed folder that no rule of the walk leaves out on the way down.
bool PackedPath(std::string_view rel) {
  if (std::find(allowedRootFiles.begin(), allowedRootFiles.end(), rel) != allowedRootFiles.end()) return true;
  if (std::find(allowedDirs.begin(), allowedDirs.end(), rel.substr(0, rel.find('/'))) == allowedDirs.end()) {
    return false;
  }
  for (size_t at = 0;;) {
    const size_t slash = rel.find('/', at);
    if (!Packed({.rel = std::string(rel.substr(0, slash)), .dir = slash != std::string_view::npos})) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// A link is packed only when what it resolves to would be: otherwise a
// harmless name carries a hidden or left-out file (src/config.ts -> ../.env).
// A dangling link or one leading outside is left to the link policy.
base::Status CheckLinkTarget(const std::string& root_real, const std::string& path, std::string_view name) {
  const std::string real = sys::RealPath(path);
  if (root_real.empty() || real.empty() || real == root_real || !sys::IsInside(real, root_real)) return {};
  const std::string rel = real.substr(root_real.size() + (root_real.ends_with('/') ? 0 : 1));
  if (PackedPath(rel)) return {};
  return base::Failf("{} is a link to {}, which is not packed", name, rel);
}

// Writes one entry: a regular-file header (the writer makes the mode 0644 or
// 0755), size and whole-second time, then its bytes, streamed. A file whose
// size changes meanwhile would come out cut or padded with zeros: that stops
// the packing.
base::Status addFileToTar(publish::TarGzWriter& tar, SourceFile& file) {
  if (base::Status s = tar.AddFile({.name = file.name, .perm = file.perm, .size = file.size, .mtime = file.mtime});
      !s) {
    return s;
  }
  char buf[64 * 1024];
  int64_t left = file.size;
  while (left > 0) {
    auto n = sys::ReadSome(file.fd.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), file.name);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) break;
    if (base::Status s = tar.Write(buf, *n); !s) return s;
    left -= static_cast<int64_t>(*n);
  }
  auto now = sys::FdInfo(file.fd, file.name);
  if (!now) return base::Unexpected(now.error());
  if (left > 0 || now->size != file.size) {
    return base::Failf("{} changed size while it was packed ({} bytes, now {})", file.name, file.size, now->size);
  }
  return {};
}

}  // namespace

bool WithinLimit(int64_t& total, const SourceFile& file) {
  total += file.size;
  return file.root || total <= kMaxSourceSize;
}

base::Error LimitError() { return base::Error(fmt::format("source exceeds maximum size of {}MB", kMaxSourceSize >> 20)); }

base::Status WalkSource(const std::string& root, const TakeFile& take) {
  const std::string root_real = sys::RealPath(root.empty() ? "." : root);
  // Two names that are one in NFC (café.ts composed and decomposed) would
  // extract over each other on some systems: the second one is refused.
  std::map<std::string, std::string> names;  // NFC form -> the name met first
  auto take_once = [&](SourceFile& file) -> base::Status {
    auto [first, fresh] = names.emplace(base::NfcForm(file.name), file.name);
    if (!fresh) {
      return base::Failf("{} and {} are the same name in Unicode normal form (NFC)", first->second, file.name);
    }
    return take(file);
  };
  for (std::string_view name : allowedRootFiles) {
    const std::string path = sys::JoinPath(root, name);
    auto kind = sys::Stat(path);
    if (!kind || *kind == sys::FileKind::kMissing || *kind == sys::FileKind::kDir) continue;
    if (base::Status s = CheckLinkTarget(root_real, path, name); !s) return s;
    if (base::Status s = TakeOne(sys::OpenInside(root, path), path, std::string(name), true, take_once); !s) {
      return base::Unexpected(base::Wrapf(s.error(), "failed to add {}", name));
    }
  }
  for (std::string_view name : allowedDirs) {
    base::Status s = sys::WalkTree(
        root, std::string(name),
        [&](const sys::TreeEntry& e) -> base::Status {
          if (e.dir) return {};
          if (e.link) {
            if (base::Status checked = CheckLinkTarget(e.root_real, e.path, e.rel); !checked) return checked;
          }
          return TakeOne(sys::OpenEntry(e), e.path, e.rel, false, take_once);
        },
        Packed);
    if (!s) return s;
  }
  return {};
}

base::Result<std::string> PackSource(const std::string& root, const BeforeCopy& before_copy) {
  auto created = sys::CreateUniqueFile(sys::JoinPath(sys::TempDir(), "space-source-*.tar.gz"), 0600);
  if (!created) return base::Unexpected(base::Wrapf(created.error(), "failed to create temp file"));
  // Plain references rather than a structured binding: clang 14, which
  // builds the fuzzer, cannot capture a binding in a lambda.
  const std::string& path = created->path;
  sys::Fd& fd = created->fd;
  // From here every failure closes what is open and deletes the file.
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    fd = sys::Fd();
    (void)sys::RemoveFile(path);
    return base::Unexpected(std::move(e));
  };
  auto tar = publish::TarGzWriter::Open(fd.get());
  if (!tar) return fail(tar.error());

  int64_t total = 0;
  base::Status walked = WalkSource(root, [&](SourceFile& file) -> base::Status {
    if (sys::InterruptToken().stop_requested()) return base::Fail("interrupted");
    if (!WithinLimit(total, file)) return base::Unexpected(LimitError());
    if (before_copy) before_copy(file);
    return addFileToTar(*tar, file);
  });
  if (!walked) return fail(walked.error());

  if (base::Status closed = tar->Close(); !closed) return fail(closed.error());
  if (base::Status closed = sys::Close(fd, path); !closed) return fail(closed.error());
  return path;
}

}  // namespace norvane::publish
