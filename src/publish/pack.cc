#include "publish/pack.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "sys/signals.h"
#include "sys/tar_gz.h"

namespace norvane::publish {

namespace {

bool HasBlockedEnding(std::string_view name) {
  for (std::string_view ending : blockedExtensions) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// Describes `path`, opened under the link policy as `fd`, for the archive.
sys::Status TakeOne(sys::Result<sys::Fd> fd, const std::string& path, std::string name, bool from_root,
                    const TakeFile& take) {
  if (!fd) return sys::Unexpected(fd.error());
  auto info = sys::FdInfo(*fd, path);
  if (!info) return sys::Unexpected(info.error());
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
sys::Status addFileToTar(sys::TarGzWriter& tar, SourceFile& file) {
  if (sys::Status s = tar.AddFile({.name = file.name, .perm = file.perm, .size = file.size, .mtime = file.mtime});
      !s) {
    return s;
  }
  // The header holds the size measured when the file was opened: a file that
  // grows meanwhile is cut there, one that shrinks is padded by the writer.
  char buf[64 * 1024];
  int64_t left = file.size;
  while (left > 0) {
    auto n = sys::ReadSome(file.fd.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), file.name);
    if (!n) return sys::Unexpected(n.error());
    if (*n == 0) break;
    if (sys::Status s = tar.Write(buf, *n); !s) return s;
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

}  // namespace

bool WithinLimit(int64_t& total, const SourceFile& file) {
  total += file.size;
  return file.root || total <= kMaxSourceSize;
}

sys::Error LimitError() { return sys::Error(fmt::format("source exceeds maximum size of {}MB", kMaxSourceSize >> 20)); }

sys::Status WalkSource(const std::string& root, const TakeFile& take) {
  for (std::string_view name : allowedRootFiles) {
    const std::string path = sys::JoinPath(root, name);
    auto kind = sys::Stat(path);
    if (!kind || *kind == sys::FileKind::kMissing || *kind == sys::FileKind::kDir) continue;
    if (sys::Status s = TakeOne(sys::OpenInside(root, path), path, std::string(name), true, take); !s) {
      return sys::Unexpected(sys::Wrapf(s.error(), "failed to add {}", name));
    }
  }
  for (std::string_view name : allowedDirs) {
    sys::Status s = sys::WalkTree(
        root, std::string(name),
        [&](const sys::TreeEntry& e) -> sys::Status {
          return e.dir ? sys::Status() : TakeOne(sys::OpenEntry(e), e.path, e.rel, false, take);
        },
        Packed);
    if (!s) return s;
  }
  return {};
}

sys::Result<std::string> PackSource(const std::string& root) {
  auto created = sys::CreateUniqueFile(sys::JoinPath(sys::TempDir(), "space-source-*.tar.gz"), 0600);
  if (!created) return sys::Unexpected(sys::Wrapf(created.error(), "failed to create temp file"));
  // Plain references rather than a structured binding: clang 14, which
  // builds the fuzzer, cannot capture a binding in a lambda.
  const std::string& path = created->path;
  sys::Fd& fd = created->fd;
  // From here every failure closes what is open and deletes the file.
  auto fail = [&](sys::Error e) -> sys::Result<std::string> {
    fd = sys::Fd();
    (void)sys::RemoveFile(path);
    return sys::Unexpected(std::move(e));
  };
  auto tar = sys::TarGzWriter::Open(fd.get());
  if (!tar) return fail(tar.error());

  int64_t total = 0;
  sys::Status walked = WalkSource(root, [&](SourceFile& file) -> sys::Status {
    if (sys::InterruptToken().stop_requested()) return sys::Fail("interrupted");
    if (!WithinLimit(total, file)) return sys::Unexpected(LimitError());
    return addFileToTar(*tar, file);
  });
  if (!walked) return fail(walked.error());

  if (sys::Status closed = tar->Close(); !closed) return fail(closed.error());
  if (sys::Status closed = sys::Close(fd, path); !closed) return fail(closed.error());
  return path;
}

}  // namespace norvane::publish
