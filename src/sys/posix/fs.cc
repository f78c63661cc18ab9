// The POSIX half of sys/fs.h: every call of sys/fs.h that meets the system.
#include "sys/fs.h"
#include "sys/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sys/fs_platform.h"

namespace norvane::sys {

Result<FileKind> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A path that runs through a non-folder counts as missing too, so absence is a result and not
    // an error. stat follows links, so a dangling link is also kMissing.
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::kMissing;
    return Unexpected(PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return FileKind::kDir;
  if (S_ISREG(st.st_mode)) return FileKind::kFile;
  return FileKind::kOther;
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(PathError("rename", from, errno));
  return {};
}

Status Mkdir(const std::string& path, FileMode mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Unexpected(PathError("mkdir", path, errno));
  return {};
}

Status RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(PathError("remove", path, errno));
  return {};
}

Result<Fd> OpenLockFile(const std::string& path) {
  // O_NOFOLLOW: a link planted as the lock file is an error, not a way to
  // create or open a file elsewhere.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Unexpected(PathError("open", path, errno));
  return fd;
}

// Never waits: false means the lock is held through another open of the file. The lock belongs to
// the open file, so it lasts until that is closed, and a process that dies gives it up.
Result<bool> TryLock(const Fd& fd, const std::string& path) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Unexpected(PathError("flock", path, errno));
  }
}

// Replaces the first '*' of the pattern with six random digits and creates that file, which must
// not exist yet. `shown` is the name used in errors, so a caller can report the path its user
// knows instead of the temporary one.
Result<NewFile> CreateUniqueFile(const std::string& pattern, FileMode mode, std::string_view shown) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos || HasNulChar(pattern)) return Unexpected(PathError("open", pattern, EINVAL));
  if (shown.empty()) shown = pattern;
  static std::atomic<unsigned> counter{0};
  // The counter makes the seeds of two calls in this process differ even if the clock and
  // random_device give both the same values.
  std::minstd_rand random(static_cast<unsigned>(std::random_device{}()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (counter.fetch_add(1) * 0x9e3779b9U));
  for (int attempt = 0;; ++attempt) {
    std::string path = pattern.substr(0, star);
    for (int i = 0; i < 6; ++i) path += static_cast<char>('0' + random() % 10);
    path += pattern.substr(star + 1);
    // open applies the umask to a new file exactly as a direct create would;
    // O_EXCL never follows a link at the last element of the path.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (fd.get() >= 0) return NewFile{.path = std::move(path), .fd = std::move(fd)};
    // Only a name collision is worth another try with new digits; other errors would come back
    // each time. The bound ends the loop after 10001 attempts.
    if (errno != EEXIST || attempt >= 10000) return Unexpected(PathError("open", shown, errno));
  }
}

// Opens for reading and refuses what is not a regular file. `missing` may be null; it is written
// only when the open itself fails, and tells an absent file from other failures.
Result<Fd> OpenRegular(const std::string& path, bool* missing) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check could refuse
  // it. O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return Unexpected(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  // Opening a folder read-only succeeds, so it has to be refused here, with the error a read of it
  // would give.
  if (S_ISDIR(st.st_mode)) return Unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));
  // Non-blocking mode was wanted for the open alone, so the reader gets an ordinary descriptor. A
  // failure to clear it is ignored.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace {

// Large files are copied in chunks of this size, with a look at the
// cancellation between them.
constexpr size_t kChunk = 8 << 20;

// Moves the rest of `in` into `out` with plain reads and writes.
Status ReadWriteCopy(int in, int out, const std::stop_token& stop) {
  std::vector<char> buf(1 << 17);
  for (size_t since_check = 0;; since_check += buf.size()) {
    if (since_check >= kChunk) {
      if (stop.stop_requested()) return Fail("interrupted");
      since_check = 0;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error("read: " + FromErrno(errno).message()));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Error("write: " + FromErrno(errno).message()));
      }
      done += w;
    }
  }
}

// True for the errors with which the kernel declines an in-kernel copy
// between these two files, as opposed to a real I/O failure.
bool Unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF; }

}  // namespace

Status CopyData(const Fd& in_fd, const Fd& out_fd, std::stop_token stop) {
  const int in = in_fd.get();
  const int out = out_fd.get();
  // copy_file_range, then sendfile, then read/write.
  off_t copied = 0;
  for (;;) {
    if (copied > 0 && stop.stop_requested()) return Fail("interrupted");
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) {
      // Some file systems report 0 at once for files they cannot copy this
      // way; the other routes below find out whether there is more to read.
      if (copied > 0) return {};
      break;
    }
    if (errno == EINTR) continue;
    if (!Unsupported(errno) || copied > 0) return Unexpected(Error("copy_file_range: " + FromErrno(errno).message()));
    break;
  }
  for (;;) {
    if (copied > 0 && stop.stop_requested()) return Fail("interrupted");
    ssize_t n = ::sendfile(out, in, nullptr, kChunk);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (!Unsupported(errno) || copied > 0) return Unexpected(Error("sendfile: " + FromErrno(errno).message()));
    break;
  }
  return ReadWriteCopy(in, out, stop);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Repeats until everything is written, since one write may take less than it was given. Empty data
// succeeds without a system call. `name` serves only the error text.
Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// May return fewer bytes than asked for; with a non-zero size, 0 means the end of the file.
Result<size_t> ReadSome(int fd, char* buf, size_t size, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(PathError("read", name, errno));
  }
}

Status Close(Fd& fd, std::string_view name) {
  // The descriptor is given up before the result is known, so the Fd's destructor does not close
  // the same number again, which might by then belong to another file.
  if (::close(fd.release()) != 0) return Unexpected(PathError("close", name, errno));
  return {};
}

// Unlike the mode passed to open, this one is not reduced by the umask.
Status SetMode(int fd, FileMode mode, std::string_view name) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Unexpected(PathError("chmod", name, errno));
  return {};
}

namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return FileKind::kDir;
  if (S_ISREG(mode)) return FileKind::kFile;
  return FileKind::kOther;
}

// `link` can be true only for an lstat result; such an entry has kind kOther. The mask drops the
// type bits and keeps the permissions with setuid, setgid and sticky: 0100644 becomes 0644.
FileInfo InfoOf(const struct stat& st) {
  return {.kind = KindOf(st.st_mode),
          .link = S_ISLNK(st.st_mode),
          .size = static_cast<int64_t>(st.st_size),
          .perm = static_cast<FileMode>(st.st_mode & 07777),
          .mtime = static_cast<int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace

bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<FileInfo> StatInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> LinkInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry gives a default FileInfo, not an error, in contrast to StatInfo.
    if (errno == ENOENT) return FileInfo{};
    return Unexpected(PathError("lstat", path, errno));
  }
  return InfoOf(st);
}

Result<FileInfo> FdInfo(const Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  return InfoOf(st);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number. The
  // exchange leaves -1 in `other`, so one object alone closes it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns an empty string when the path cannot be resolved, for example because it does not exist.
// With a null buffer realpath allocates the result, hence the free.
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

}  // namespace

// `real` is what gets opened and `path` is only named in errors. `real` should have its links
// resolved already: the stat follows a link at its end, but O_NOFOLLOW makes the open fail on one.
Result<Fd> OpenRegularAt(const std::string& path, const std::string& real) {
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

// Puts the new content in a hidden file in the same folder, such as ".a.conf.tmp" and six digits
// for "a.conf", because rename replaces a file in one step only within a file system. The target
// is untouched until Commit.
Result<AtomicWriter> AtomicWriter::Create(const std::string& path, FileMode mode) {
  if (HasNulChar(path)) return Unexpected(PathError("open", path, EINVAL));
  // A regular file keeps its mode, as it would when truncated in place; a
  // link or anything else is simply replaced.
  struct stat st {};
  bool keep_mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (keep_mode) mode = st.st_mode & 07777;
  auto made = CreateUniqueFile(JoinPath(DirName(path), "." + BaseName(path) + ".tmp*"), mode, path);
  if (!made) return Unexpected(made.error());
  if (keep_mode) {
    // The umask has reduced the mode at creation: 0666 under umask 022 gives 0644. Setting it
    // again restores the old file's exact mode. No AtomicWriter owns the temporary file yet, so a
    // failure here must remove it by hand.
    if (Status kept = SetMode(made->fd.get(), mode, path); !kept) {
      ::unlink(made->path.c_str());
      return Unexpected(kept.error());
    }
  }
  return AtomicWriter(path, std::move(made->path), std::move(made->fd));
}

// A moved-from string need not be empty, so tmp_ is replaced explicitly; otherwise the old
// object's destructor could delete the file the new one is still writing.
AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, std::string())), fd_(std::move(other.fd_)) {}

// A non-empty tmp_ means Commit did not succeed, so the temporary file goes and the target stays
// as it was.
AtomicWriter::~AtomicWriter() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicWriter::Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }

// Ends the writer, so call it once, after the last Write. The data is synced before the rename,
// lest a crash leave the final name on incomplete content. The close runs even after a failed
// sync, the rename only if both succeeded, and the first error is the one returned.
Status AtomicWriter::Commit() {
  Status done;
  if (::fsync(fd_.get()) != 0) done = Unexpected(PathError("sync", path_, errno));
  if (::close(fd_.release()) != 0 && done) done = Unexpected(PathError("close", path_, errno));
  if (done && ::rename(tmp_.c_str(), path_.c_str()) != 0) done = Unexpected(PathError("rename", path_, errno));
  if (done) tmp_.clear();  // nothing left to remove
  return done;
}

// Tries the full path first and turns to the parents only on ENOENT. For "a/b/c" with just "a"
// present, c fails, b is made by the recursive call, then c is tried again. An existing folder is
// a success and keeps its mode.
Status MkdirAll(const std::string& path, FileMode mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (IsDir(path)) return {};
    return Unexpected(PathError("mkdir", path, ENOTDIR));
  }
  if (err != ENOENT) return Unexpected(PathError("mkdir", path, err));
  std::string parent = DirName(path);
  // A path that is its own parent, such as the root, would recurse forever.
  if (parent == path) return Unexpected(PathError("mkdir", path, err));
  if (auto st = MkdirAll(parent, mode); !st) return st;
  // Another process may have made the folder since the first attempt, which is as good as making
  // it here.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || (errno == EEXIST && IsDir(path))) return {};
  return Unexpected(PathError("mkdir", path, errno));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the work in between may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Unexpected(PathError("readdirent", dir, err));
  // The system lists entries in no fixed order; sorting gives callers the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Getwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and on; other failures
    // give an empty string.
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> HomeDir() {
  // An empty HOME is treated as unset, and the user database is asked for the real user's folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') return std::string(pw->pw_dir);
  return Unexpected(NoHomeError());
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace norvane::sys
