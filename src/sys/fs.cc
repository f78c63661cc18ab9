#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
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

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  Status written = WriteAll(fd, data, path);
  if (::close(fd) != 0 && written) return Unexpected(PathError("close", path, errno));
  return written;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = JoinPath(DirName(path), "." + BaseName(path) + ".tmpXXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("create temporary file for", path, errno));
  Status written = WriteAll(fd, data, path);
  if (written && ::fchmod(fd, mode) != 0) written = Unexpected(PathError("chmod", tmp, errno));
  if (written && ::fsync(fd) != 0) written = Unexpected(PathError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = Unexpected(PathError("close", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = Unexpected(PathError("rename", tmp, errno));
  if (!written) ::unlink(tmp.c_str());
  return written;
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

Status MirrorTree(const std::string& src, const std::string& dst, const MirrorFile& file) {
  if (auto made = MkdirAll(dst, 0755); !made) return made;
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
