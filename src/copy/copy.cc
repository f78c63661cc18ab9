#include "copy/copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "sys/fs.h"
#include "sys/safe_text.h"

namespace norvane::copy {

namespace {

// Large files are copied in chunks of this size, with a look at the
// cancellation between them.
constexpr size_t kChunk = 8 << 20;

sys::Error Interrupted() { return sys::Error("interrupted"); }

bool Stopped(const Cancelled& cancelled) { return cancelled && cancelled(); }

// Moves the rest of `in` into `out` with plain reads and writes.
sys::Status ReadWriteCopy(int in, int out, const Cancelled& cancelled) {
  std::vector<char> buf(1 << 17);
  for (size_t since_check = 0;; since_check += buf.size()) {
    if (since_check >= kChunk) {
      if (Stopped(cancelled)) return sys::Unexpected(Interrupted());
      since_check = 0;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::Unexpected(sys::Error("read: " + sys::FromErrno(errno).message()));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return sys::Unexpected(sys::Error("write: " + sys::FromErrno(errno).message()));
      }
      done += w;
    }
  }
}

// True for the errors with which the kernel declines an in-kernel copy
// between these two files, as opposed to a real I/O failure.
bool Unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF; }

// Streams all of `in` (a regular file) into `out`, in the kernel where it can:
// copy_file_range, then sendfile, then read/write.
sys::Status Stream(int in, int out, const Cancelled& cancelled) {
  off_t copied = 0;
  for (;;) {
    if (copied > 0 && Stopped(cancelled)) return sys::Unexpected(Interrupted());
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
    if (!Unsupported(errno) || copied > 0) {
      return sys::Unexpected(sys::Error("copy_file_range: " + sys::FromErrno(errno).message()));
    }
    break;
  }
  for (;;) {
    if (copied > 0 && Stopped(cancelled)) return sys::Unexpected(Interrupted());
    ssize_t n = ::sendfile(out, in, nullptr, kChunk);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (!Unsupported(errno) || copied > 0) {
      return sys::Unexpected(sys::Error("sendfile: " + sys::FromErrno(errno).message()));
    }
    break;
  }
  return ReadWriteCopy(in, out, cancelled);
}

// Makes `path` a real folder: creates it when missing and replaces a symbolic
// link found there, so that nothing below is written through the link. A
// file or other entry in the way is an error, as mkdir would report it.
sys::Status EnsureDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISLNK(st.st_mode)) return sys::Unexpected(sys::PathError("mkdir", path, ENOTDIR));
    if (::unlink(path.c_str()) != 0) return sys::Unexpected(sys::PathError("unlink", path, errno));
  } else if (errno != ENOENT) {
    return sys::Unexpected(sys::PathError("lstat", path, errno));
  }
  if (::mkdir(path.c_str(), 0755) != 0) return sys::Unexpected(sys::PathError("mkdir", path, errno));
  return {};
}

// One copy in progress: the files written to temporary names so far, each
// with its target. Temporary files not yet renamed into place are removed
// on every way out.
class Install {
 public:
  Install(std::string src_root, const Cancelled& cancelled)
      : src_root_(std::move(src_root)), cancelled_(cancelled), random_(std::random_device{}()) {}
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;
  ~Install() {
    for (size_t i = renamed_; i < staged_.size(); ++i) ::unlink(staged_[i].first.c_str());
  }

  // Mirrors the folder `src` under `dst`: folders are made at once, files
  // staged.
  sys::Status Tree(const std::string& src, const std::string& dst) {
    if (auto made = EnsureDir(dst); !made) return made;
    auto names = sys::ReadDirNames(src);
    if (!names) return sys::Unexpected(names.error());
    for (const std::string& name : *names) {
      std::string from = src + "/" + name;
      std::string to = dst + "/" + name;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return sys::Unexpected(sys::PathError("lstat", from, errno));
      sys::Status done = S_ISDIR(st.st_mode) ? Tree(from, to) : File(from, to);
      if (!done) return done;
    }
    return {};
  }

  // Writes the file `from` to a temporary file beside `to`.
  sys::Status File(const std::string& from, const std::string& to) {
    if (Stopped(cancelled_)) return sys::Unexpected(Interrupted());
    struct stat link {};
    if (::lstat(from.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::string target = sys::RealPath(from);
      // A dangling link is left to the open below, which reports it.
      if (!target.empty() && !sys::IsInside(target, src_root_)) {
        return sys::Failf("refusing to copy {}: the link leads outside {}", from, src_root_);
      }
    }

    // O_NONBLOCK keeps a FIFO reached through a link from blocking the open;
    // anything but a regular file is refused right after.
    sys::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return sys::Unexpected(sys::Wrapf(sys::PathError("open", from, errno), "failed to open {}", from));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
      return sys::Unexpected(sys::Wrapf(sys::PathError("stat", from, errno), "failed to open {}", from));
    }
    if (!S_ISREG(st.st_mode)) {
      sys::Error cause = S_ISDIR(st.st_mode) ? sys::PathError("open", from, EISDIR)
                                             : sys::Error(fmt::format("open {}: not a regular file", from));
      return sys::Unexpected(sys::Wrapf(std::move(cause), "failed to open {}", from));
    }

    // A file being replaced keeps its permission bits; a folder in the way
    // stays and fails the copy; a link or anything else is replaced.
    mode_t keep = 0;
    struct stat old {};
    if (::lstat(to.c_str(), &old) == 0) {
      if (S_ISDIR(old.st_mode)) {
        return sys::Unexpected(sys::Wrapf(sys::PathError("open", to, EISDIR), "failed to create {}", to));
      }
      if (S_ISREG(old.st_mode)) keep = old.st_mode & 0777;
    }

    auto temp = CreateTemp(to);
    if (!temp) return sys::Unexpected(temp.error());
    sys::Fd out(temp->second);
    const std::string& temp_path = temp->first;
    if (auto streamed = Stream(in.get(), out.get(), cancelled_); !streamed) {
      if (Stopped(cancelled_)) return sys::Unexpected(Interrupted());
      return sys::Unexpected(sys::Wrapf(streamed.error(), "failed to copy to {}", to));
    }
    struct stat made {};
    if (keep != 0 && ::fstat(out.get(), &made) == 0 && (made.st_mode & 0777) != keep && ::fchmod(out.get(), keep) != 0) {
      return sys::Unexpected(sys::Wrapf(sys::PathError("chmod", temp_path, errno), "failed to create {}", to));
    }
    if (::close(out.release()) != 0) {
      return sys::Unexpected(sys::Wrapf(sys::PathError("close", temp_path, errno), "failed to copy to {}", to));
    }
    return {};
  }

  // Puts every staged file in place. Readers see the old file or the new one
  // thanks to the renames alone. There is no fsync or syncfs before them:
  // measured, an fsync per file made an install 5-8 times as slow as `cp -a`
  // and one syncfs still 1.3-1.5 times, and what they buy (no empty file
  // after a power loss) matters little for a copy that the next install
  // rewrites from dist/.
  sys::Status Commit() {
    if (Stopped(cancelled_)) return sys::Unexpected(Interrupted());
    for (; renamed_ < staged_.size(); ++renamed_) {
      const auto& [temp, to] = staged_[renamed_];
      if (::rename(temp.c_str(), to.c_str()) != 0) {
        return sys::Unexpected(sys::Wrapf(sys::PathError("rename", temp, errno), "failed to create {}", to));
      }
    }
    return {};
  }

 private:
  // Creates an empty temporary file ".<name>.tmpXXXXXX" beside `to`, 0666
  // before the umask, and stages it; returns its path and descriptor.
  sys::Result<std::pair<std::string, int>> CreateTemp(const std::string& to) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string stem = sys::JoinPath(sys::DirName(to), "." + sys::BaseName(to) + ".tmp");
    for (;;) {
      std::string path = stem;
      for (int i = 0; i < 6; ++i) path += kLetters[random_() % (sizeof kLetters - 1)];
      // O_EXCL never follows a link at the last element of the path.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        staged_.emplace_back(path, to);
        return std::pair{path, fd};
      }
      if (errno != EEXIST) {
        return sys::Unexpected(sys::Wrapf(sys::PathError("open", path, errno), "failed to create {}", to));
      }
    }
  }

  std::string src_root_;
  const Cancelled& cancelled_;
  std::minstd_rand random_;
  std::vector<std::pair<std::string, std::string>> staged_;  // temporary path, target
  size_t renamed_ = 0;
};

}  // namespace

sys::Status Dir(const std::string& src, const std::string& dst, const Cancelled& cancelled) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return sys::Unexpected(sys::PathError("lstat", src, errno));
  if (auto parent = sys::MkdirAll(sys::DirName(dst), 0755); !parent) return parent;
  if (!S_ISDIR(st.st_mode)) {
    Install one(sys::DirName(sys::RealPath(src)), cancelled);
    if (auto staged = one.File(src, dst); !staged) return staged;
    return one.Commit();
  }
  std::string root_real = sys::RealPath(src);
  if (root_real.empty()) return sys::Unexpected(sys::PathError("realpath", src, errno));
  Install install(root_real, cancelled);
  if (auto staged = install.Tree(src, dst); !staged) return staged;
  return install.Commit();
}

sys::Result<std::string> SpacesDir() { return SpacesDir(sys::HomeDir().value_or("")); }

sys::Result<std::string> SpacesDir(const std::string& home) {
  // The error sys::HomeDir() gives for an unknown home.
  if (home.empty()) return sys::Fail("$HOME is not defined");
  return sys::JoinPath(home, ".norvane", "spaces");
}

sys::Status CheckID(const std::string& id) {
  if (std::string shown = sys::EscapedName(id); shown != id) {
    return sys::Failf("Invalid space id \"{}\": it must not contain control characters", shown);
  }
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return sys::Failf("Invalid space id \"{}\": it must be a single folder name", id);
  }
  return {};
}

sys::Result<std::string> InstallDir(const std::string& id) { return InstallDir(id, sys::HomeDir().value_or("")); }

sys::Result<std::string> InstallDir(const std::string& id, const std::string& home) {
  auto spaces = SpacesDir(home);
  if (!spaces) return spaces;
  if (auto ok = CheckID(id); !ok) return sys::Unexpected(ok.error());
  return sys::JoinPath(*spaces, id);
}

sys::Result<InstallLock> InstallLock::Acquire(const std::string& install_dir, const std::function<void()>& on_wait,
                                              const Cancelled& cancelled) {
  const std::string parent = sys::DirName(install_dir);
  const std::string path = sys::JoinPath(parent, "." + sys::BaseName(install_dir) + ".lock");
  auto fail = [&](sys::Error cause) { return sys::Unexpected(sys::Wrapf(std::move(cause), "could not lock {}", install_dir)); };
  if (auto made = sys::MkdirAll(parent, 0755); !made) return fail(made.error());
  // O_NOFOLLOW: a link planted as the lock file is an error, not a way to
  // create or open a file elsewhere.
  InstallLock lock(sys::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)));
  if (lock.fd_.get() < 0) return fail(sys::PathError("open", path, errno));
  // The wait polls instead of blocking in flock: the signals that interrupt
  // it are taken by a thread of their own and never reach this one.
  for (bool told = false;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(sys::PathError("flock", path, errno));
    if (!told && on_wait) on_wait();
    told = true;
    if (Stopped(cancelled)) return sys::Unexpected(Interrupted());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace norvane::copy
