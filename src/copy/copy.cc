#include "copy/copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "sys/fs.h"

namespace norvane::copy {

namespace {

// Closes a descriptor on every way out; errors from closing are ignored.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Moves the rest of `in` into `out` with plain reads and writes.
sys::Status ReadWriteCopy(int in, int out) {
  std::vector<char> buf(1 << 17);
  for (;;) {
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
sys::Status Stream(int in, int out) {
  off_t copied = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, SSIZE_MAX, 0);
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
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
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
  return ReadWriteCopy(in, out);
}

sys::Status copyFile(const std::string& src, const std::string& dst) {
  // O_NONBLOCK keeps a FIFO reached through a link from blocking the open;
  // anything but a regular file is refused right after.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return sys::Unexpected(sys::Wrapf(sys::PathError("open", src, errno), "failed to open {}", src));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return sys::Unexpected(sys::Wrapf(sys::PathError("stat", src, errno), "failed to open {}", src));
  }
  if (!S_ISREG(st.st_mode)) {
    sys::Error cause = S_ISDIR(st.st_mode) ? sys::PathError("open", src, EISDIR)
                                           : sys::Error(fmt::format("open {}: not a regular file", src));
    return sys::Unexpected(sys::Wrapf(std::move(cause), "failed to open {}", src));
  }

  if (auto made = sys::MkdirAll(sys::DirName(dst), 0755); !made) return made;

  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return sys::Unexpected(sys::Wrapf(sys::PathError("open", dst, errno), "failed to create {}", dst));

  if (auto streamed = Stream(in.get(), out.get()); !streamed) {
    return sys::Unexpected(sys::Wrapf(streamed.error(), "failed to copy to {}", dst));
  }
  return {};
}

}  // namespace

sys::Status Dir(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return sys::Unexpected(sys::PathError("lstat", src, errno));
  if (!S_ISDIR(st.st_mode)) return copyFile(src, dst);
  std::string root_real = sys::RealPath(src);
  if (root_real.empty()) return sys::Unexpected(sys::PathError("realpath", src, errno));
  return sys::MirrorTree(src, dst, [&root_real](const std::string& from, const std::string& to) -> sys::Status {
    struct stat link {};
    if (::lstat(from.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::string target = sys::RealPath(from);
      // A dangling link is left to copyFile, whose open reports it.
      if (!target.empty() && !sys::IsInside(target, root_real)) {
        return sys::Failf("refusing to copy {}: the link leads outside {}", from, root_real);
      }
    }
    return copyFile(from, to);
  });
}

sys::Result<std::string> SpacesDir() {
  auto home = sys::HomeDir();
  if (!home) return sys::Unexpected(home.error());
  return sys::JoinPath(*home, ".norvane", "spaces");
}

sys::Status CheckID(const std::string& id) {
  // A NUL would cut the path short at the system call ("a\0" installing as
  // "a"); other control characters are no part of a folder name either.
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos ||
      std::any_of(id.begin(), id.end(), control)) {
    // Shown as written in the manifest, so that no control byte reaches the terminal.
    std::string shown;
    for (char c : id) {
      shown += control(c) ? fmt::format("\\u{:04x}", static_cast<unsigned char>(c)) : std::string(1, c);
    }
    return sys::Failf("Invalid space id \"{}\": it must be a single folder name", shown);
  }
  return {};
}

sys::Result<std::string> InstallDir(const std::string& id) {
  auto spaces = SpacesDir();
  if (!spaces) return spaces;
  if (auto ok = CheckID(id); !ok) return sys::Unexpected(ok.error());
  return sys::JoinPath(*spaces, id);
}

}  // namespace norvane::copy
