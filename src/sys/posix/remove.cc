#include "sys/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "sys/fs.h"

namespace norvane::sys {

namespace {

// Keeps the first failure of a walk that goes on after failures.
void Note(std::optional<Error>& first, Error e) {
  if (!first) first = std::move(e);
}

// Empties the folder open as `dir` (named `path` in messages), then closes it.
// Every entry is looked at without following links, and a sub-folder is
// opened relative to its parent with O_NOFOLLOW, so a link swapped in while
// the walk runs is unlinked rather than entered.
void EmptyDir(int dir, const std::string& path, std::optional<Error>& first) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    Note(first, PathError("open", path, errno));
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) Note(first, PathError("readdirent", path, errno));

  for (const std::string& name : names) {
    const std::string child = JoinPath(path, name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Note(first, PathError("lstat", child, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        Note(first, PathError("open", child, errno));
        continue;
      }
      EmptyDir(sub, child, first);
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      Note(first, PathError("unlinkat", child, errno));
    }
  }
  ::closedir(stream);
}

}  // namespace

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir's answer is the telling one unless the entry was not a folder.
  int err = errno == ENOTDIR ? unlink_err : errno;
  return Unexpected(PathError("remove", path, err));
}

Status RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Unexpected(PathError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(PathError("unlinkat", path, errno));
    return {};
  }
  std::optional<Error> first;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    Note(first, PathError("open", path, errno));
  } else {
    EmptyDir(dir, path, first);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) Note(first, PathError("unlinkat", path, errno));
  if (first) return Unexpected(std::move(*first));
  return {};
}

}  // namespace norvane::sys
