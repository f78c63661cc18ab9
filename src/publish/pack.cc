#include "publish/pack.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "sys/signals.h"
#include "publish/tar_gz.h"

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

// Writes one entry: a regular-file header with the file's permission bits,
// size and whole-second time, then its bytes, streamed.
base::Status addFileToTar(publish::TarGzWriter& tar, SourceFile& file) {
  if (base::Status s = tar.AddFile({.name = file.name, .perm = file.perm, .size = file.size, .mtime = file.mtime});
      !s) {
    return s;
  }
  // The header holds the size measured when the file was opened: a file that
  // grows meanwhile is cut there, one that shrinks is padded by the writer.
  char buf[64 * 1024];
  int64_t left = file.size;
  while (left > 0) {
    auto n = sys::ReadSome(file.fd.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), file.name);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) break;
    if (base::Status s = tar.Write(buf, *n); !s) return s;
    left -= static_cast<int64_t>(*n);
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
  for (std::string_view name : allowedRootFiles) {
    const std::string path = sys::JoinPath(root, name);
    auto kind = sys::Stat(path);
    if (!kind || *kind == sys::FileKind::kMissing || *kind == sys::FileKind::kDir) continue;
    if (base::Status s = TakeOne(sys::OpenInside(root, path), path, std::string(name), true, take); !s) {
      return base::Unexpected(base::Wrapf(s.error(), "failed to add {}", name));
    }
  }
  for (std::string_view name : allowedDirs) {
    base::Status s = sys::WalkTree(
        root, std::string(name),
        [&](const sys::TreeEntry& e) -> base::Status {
          return e.dir ? base::Status() : TakeOne(sys::OpenEntry(e), e.path, e.rel, false, take);
        },
        Packed);
    if (!s) return s;
  }
  return {};
}

base::Result<std::string> PackSource(const std::string& root) {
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
    if (sys::Interrupted()) return base::Fail("interrupted");
    if (!WithinLimit(total, file)) return base::Unexpected(LimitError());
    return addFileToTar(*tar, file);
  });
  if (!walked) return fail(walked.error());

  if (base::Status closed = tar->Close(); !closed) return fail(closed.error());
  if (base::Status closed = sys::Close(fd, path); !closed) return fail(closed.error());
  return path;
}

}  // namespace norvane::publish
