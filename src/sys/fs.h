// File-system helpers over POSIX calls. Every failure comes back as an Error
// worded like "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

namespace norvane::sys {

// Joins path elements with '/' and cleans the result lexically (doubled
// separators, "." and ".." elements), as path joining does on POSIX.
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string JoinPath(std::string_view a, std::string_view b, Rest... rest) {
  return JoinPath(JoinPath(a, b), rest...);
}

// Lexically cleans a path ("a//b/./c/.." -> "a/b"); "" becomes ".".
std::string CleanPath(std::string_view path);

// The last element of a path ("a/b.txt" -> "b.txt").
std::string BaseName(std::string_view path);

// Everything before the last element ("a/b.txt" -> "a", "b" -> ".").
std::string DirName(std::string_view path);

enum class FileKind { kMissing, kFile, kDir, kOther };

// What is at `path`, following symbolic links. A failed look-up other than
// "does not exist" is an error; "does not exist" is kMissing.
Result<FileKind> Stat(const std::string& path);

// True when an entry of any kind exists at `path` (links followed).
bool Exists(const std::string& path);

// True when `path` is a folder (links followed).
bool IsDir(const std::string& path);

// Replaces `path` atomically with `data` through an AtomicWriter: a new file
// gets `mode` less the umask, an existing regular file keeps its mode, a link
// is replaced rather than written through.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// An open file descriptor, closed on every way out; errors from closing are
// ignored (a writer that cares closes through AtomicWriter::Commit).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// True when `path` lies at or below `root`, both already resolved.
bool IsInside(const std::string& path, const std::string& root);

// `path` with every link resolved, or "" with errno set.
std::string RealPath(const std::string& path);

// The link policy for everything read out of a project or a tree: `path` is
// opened for reading only when, with every link resolved, it is a regular
// file at or below `root`. A link leading outside, a folder, a FIFO, a socket
// or a device is refused with an error naming `path` ("open <path>: the link
// leads outside <root>", "open <path>: is a FIFO, not a regular file"); a FIFO
// is checked on a non-blocking descriptor, so it can never block. `root` ""
// means the current working folder.
Result<Fd> OpenInside(const std::string& root, const std::string& path);

// The most ReadFileInside takes by default: project files are small.
inline constexpr size_t kReadLimit = size_t{16} << 20;

// Reads a whole file under the link policy of OpenInside, at most `limit`
// bytes: a longer file is an error "read <path>: larger than 16 MiB".
Result<std::string> ReadFileInside(const std::string& root, const std::string& path, size_t limit = kReadLimit);

// Writes a file so that readers see the old content or the new, never a mix:
// the bytes go to a temporary file in the destination's folder, which Commit
// syncs and renames over the destination. Whatever stood at the destination
// (a link included) is replaced, never written through. The new file gets
// `mode` less the umask, or the mode of the regular file it replaces. Without
// a successful Commit the temporary file is removed.
class AtomicWriter {
 public:
  // Creates the temporary file next to `path`. Error: "create <path>: ...".
  static Result<AtomicWriter> Create(const std::string& path, mode_t mode = 0644);
  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&&) = delete;
  ~AtomicWriter();

  // Appends `data`. Error: "write <path>: ..." (a full disk among them).
  Status Write(std::string_view data);
  // The temporary file's descriptor, for copies done in the kernel.
  int fd() const { return fd_.get(); }
  // Syncs, closes and renames into place. Errors name the destination.
  Status Commit();

 private:
  AtomicWriter(std::string path, std::string tmp, Fd fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  std::string path_;
  std::string tmp_;  // "" once committed or moved from
  Fd fd_;
};

// Creates `path` and every missing parent with `mode`. An existing folder is fine.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// Names of the entries of `dir` ("." and ".." left out) in byte order.
// Error: "open <dir>: ...".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Called for every entry of a tree that is not a folder, with its path and
// the matching path under the destination.
using MirrorFile = std::function<Status(const std::string& from, const std::string& to)>;

// Mirrors the folder `src` under `dst`: creates `dst` and every folder below
// it (0755, missing parents of `dst` included) and calls `file` for every
// other entry, folders first and entries in byte order, each folder's content
// right after the folder. Symbolic links are never followed into folders;
// they go to `file`. On the destination side a link standing where a folder
// goes is replaced by the folder, so nothing is written through a link. The first error stops the walk and is returned.
Status MirrorTree(const std::string& src, const std::string& dst, const MirrorFile& file);

// The current working folder, or "" when it cannot be determined.
std::string Getwd();

// The user's home folder: $HOME, else the password database.
Result<std::string> HomeDir();

// An error for a failed call on a path: "<op> <path>: <strerror(err)>".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace norvane::sys
