#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace norvane::sys {

Error FromErrno(int err) {
  std::string text = std::strerror(err);
  // Messages read as part of a sentence: "open x: no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(text);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, FromErrno(err).message()));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

Result<FileKind> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::kMissing;
    return Unexpected(PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return FileKind::kDir;
  if (S_ISREG(st.st_mode)) return FileKind::kFile;
  return FileKind::kOther;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool IsInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

namespace {

// The refusal of an entry that is not a regular file, naming what it is.
Error NotRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return PathError("read", path, EISDIR);
  std::string_view what = S_ISFIFO(mode)                   ? "a FIFO"
                          : S_ISSOCK(mode)                 ? "a socket"
                          : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                           : "a special file";
  return Error(fmt::format("open {}: is {}, not a regular file", path, what));
}

bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// "16 MiB" for whole mebibytes, else the byte count.
std::string SizeText(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

}  // namespace

Result<Fd> OpenInside(const std::string& root, const std::string& path) {
  if (HasNul(path)) return Unexpected(PathError("open", path, EINVAL));
  const std::string root_real = RealPath(root.empty() ? "." : root);
  if (root_real.empty()) return Unexpected(PathError("open", root, errno));
  const std::string real = RealPath(path);
  if (real.empty()) return Unexpected(PathError("open", path, errno));
  if (!IsInside(real, root_real)) {
    return Unexpected(Error(fmt::format("open {}: resolves to {}, outside {}", path, real, root_real)));
  }
  // Look before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Unexpected(PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegular(path, st.st_mode));
  // Non-blocking, so that a FIFO swapped in after the look cannot block the
  // open; the fstat below then refuses it.
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) return Unexpected(PathError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegular(path, st.st_mode));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadFileInside(const std::string& root, const std::string& path, size_t limit) {
  auto fd = OpenInside(root, path);
  if (!fd) return Unexpected(fd.error());
  std::string data;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
    data.reserve(std::min(static_cast<size_t>(st.st_size), limit + 1));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return Unexpected(Error(fmt::format("read {}: larger than {}", path, SizeText(limit))));
  }
  return data;
}

Result<AtomicWriter> AtomicWriter::Create(const std::string& path, mode_t mode) {
  if (HasNul(path)) return Unexpected(PathError("open", path, EINVAL));
  // A regular file keeps its mode, as it would when truncated in place; a
  // link or anything else is simply replaced.
  struct stat st {};
  bool keep_mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (keep_mode) mode = st.st_mode & 07777;
  static std::atomic<unsigned> counter{0};
  const std::string stem = JoinPath(DirName(path), "." + BaseName(path) + ".tmp");
  for (int attempt = 0;; ++attempt) {
    unsigned long long salt = (static_cast<unsigned long long>(::getpid()) << 32) ^
                              static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    std::string tmp = fmt::format("{}{:06x}", stem, salt & 0xffffff);
    // open applies the umask to a new file exactly as a direct create would.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return Unexpected(PathError("open", path, errno));
    }
    if (keep_mode && ::fchmod(fd.get(), mode) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Unexpected(PathError("chmod", path, err));
    }
    return AtomicWriter(path, std::move(tmp), std::move(fd));
  }
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, std::string())), fd_(std::move(other.fd_)) {}

AtomicWriter::~AtomicWriter() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicWriter::Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }

Status AtomicWriter::Commit() {
  Status done;
  if (::fsync(fd_.get()) != 0) done = Unexpected(PathError("sync", path_, errno));
  if (::close(fd_.release()) != 0 && done) done = Unexpected(PathError("close", path_, errno));
  if (done && ::rename(tmp_.c_str(), path_.c_str()) != 0) done = Unexpected(PathError("rename", path_, errno));
  if (done) tmp_.clear();  // nothing left to remove
  return done;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto out = AtomicWriter::Create(path, mode);
  if (!out) return Unexpected(out.error());
  if (auto written = out->Write(data); !written) return written;
  return out->Commit();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (IsDir(path)) return {};
    return Unexpected(PathError("mkdir", path, ENOTDIR));
  }
  if (err != ENOENT) return Unexpected(PathError("mkdir", path, err));
  std::string parent = DirName(path);
  if (parent == path) return Unexpected(PathError("mkdir", path, err));
  if (auto st = MkdirAll(parent, mode); !st) return st;
  if (::mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && IsDir(path))) return {};
  return Unexpected(PathError("mkdir", path, errno));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Unexpected(PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Creates the folder `path` (0755, missing parents included), first removing
// a link that stands there, so that nothing below is written through it.
Status MkdirReplacingLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) {
    return Unexpected(PathError("unlink", path, errno));
  }
  return MkdirAll(path, 0755);
}

}  // namespace

Status MirrorTree(const std::string& src, const std::string& dst, const MirrorFile& file) {
  if (auto made = MkdirReplacingLink(dst); !made) return made;
  auto names = ReadDirNames(src);
  if (!names) return Unexpected(names.error());
  for (const std::string& name : *names) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Unexpected(PathError("lstat", from, errno));
    Status done = S_ISDIR(st.st_mode) ? MirrorTree(from, to, file) : file(from, to);
    if (!done) return done;
  }
  return {};
}

std::string Getwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') return std::string(pw->pw_dir);
  return Fail("$HOME is not defined");
}

}  // namespace norvane::sys
