#include "publish/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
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

// Opens `path` under the link policy and describes it for the archive.
sys::Status TakeOne(const std::string& root, const std::string& path, std::string name, bool from_root,
                    const TakeFile& take) {
  auto fd = sys::OpenInside(root, path);
  if (!fd) return sys::Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return sys::Unexpected(sys::PathError("stat", path, errno));
  SourceFile file{.name = std::move(name),
                  .root = from_root,
                  .fd = std::move(*fd),
                  .size = static_cast<int64_t>(st.st_size),
                  .perm = static_cast<mode_t>(st.st_mode & 07777),
                  .mtime = st.st_mtim.tv_sec};
  return take(file);
}

// Visits one entry of an allowed folder and, for a folder, everything below it.
sys::Status Visit(const std::string& root, const std::string& root_real, const std::string& name,
                  const TakeFile& take) {
  const std::string path = sys::JoinPath(root, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Gone since its folder was listed: nothing to pack. Anything else (a
    // folder without search permission) would leave files out unnoticed.
    if (errno == ENOENT) return {};
    return sys::Unexpected(sys::PathError("lstat", path, errno));
  }
  const std::string base = sys::BaseName(name);
  const bool dir = S_ISDIR(st.st_mode);
  if (base.starts_with('.')) return {};
  if (dir && (base == "node_modules" || base == "dist")) return {};
  if (!dir && HasBlockedEnding(base)) return {};
  if (dir) {
    auto names = sys::ReadDirNames(path);
    if (!names) return sys::Unexpected(names.error());  // "open <path>: permission denied"
    for (const std::string& child : *names) {
      if (sys::Status s = Visit(root, root_real, name + "/" + child, take); !s) return s;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // Links are never followed into folders; one to a folder inside the
    // project adds nothing. Every other link meets the link policy.
    const std::string real = sys::RealPath(path);
    if (!real.empty() && sys::IsInside(real, root_real) && sys::IsDir(real)) return {};
  }
  return TakeOne(root, path, name, false, take);
}

// The temporary folder: $TMPDIR, else /tmp.
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Creates $TMPDIR/space-source-<digits>.tar.gz exclusively with mode 0600.
sys::Result<std::pair<std::string, sys::Fd>> CreateArchiveFile() {
  const std::string dir = TempDir();
  std::random_device seed;
  std::mt19937 random(seed());
  int err = EEXIST;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    std::string path = sys::JoinPath(dir, fmt::format("space-source-{}.tar.gz", random()));
    sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) return std::make_pair(std::move(path), std::move(fd));
    err = errno;
  }
  return sys::Unexpected(sys::PathError("open", sys::JoinPath(dir, "space-source-*.tar.gz"), err));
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
    ssize_t n = ::read(file.fd.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Unexpected(sys::PathError("read", file.name, errno));
    if (n == 0) break;
    if (sys::Status s = tar.Write(buf, static_cast<size_t>(n)); !s) return s;
    left -= n;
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
    if (sys::Status s = TakeOne(root, path, std::string(name), true, take); !s) {
      return sys::Unexpected(sys::Wrapf(s.error(), "failed to add {}", name));
    }
  }
  const std::string root_real = sys::RealPath(root.empty() ? "." : root);
  for (std::string_view name : allowedDirs) {
    struct stat st {};
    if (::lstat(sys::JoinPath(root, name).c_str(), &st) != 0 && errno == ENOENT) continue;
    if (sys::Status s = Visit(root, root_real, std::string(name), take); !s) return s;
  }
  return {};
}

sys::Result<std::string> PackSource(const std::string& root) {
  auto created = CreateArchiveFile();
  if (!created) return sys::Unexpected(sys::Wrapf(created.error(), "failed to create temp file"));
  // Plain references rather than a structured binding: clang 14, which
  // builds the fuzzer, cannot capture a binding in a lambda.
  const std::string& path = created->first;
  sys::Fd& fd = created->second;
  // From here every failure closes what is open and deletes the file.
  auto fail = [&](sys::Error e) -> sys::Result<std::string> {
    fd = sys::Fd();
    ::unlink(path.c_str());
    return sys::Unexpected(std::move(e));
  };
  auto tar = sys::TarGzWriter::Open(fd.get());
  if (!tar) return fail(tar.error());

  int64_t total = 0;
  sys::Status walked = WalkSource(root, [&](SourceFile& file) -> sys::Status {
    if (sys::Interrupted()) return sys::Fail("interrupted");
    if (!WithinLimit(total, file)) return sys::Unexpected(LimitError());
    return addFileToTar(*tar, file);
  });
  if (!walked) return fail(walked.error());

  if (sys::Status closed = tar->Close(); !closed) return fail(closed.error());
  if (::close(fd.release()) != 0) return fail(sys::PathError("close", path, errno));
  return path;
}

}  // namespace norvane::publish
