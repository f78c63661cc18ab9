// Files, folders, the link policy and the one tree walk. The declarations are
// platform-neutral; sys/fs.cc holds what needs no system call, sys/posix/fs.cc
// and sys/win32/fs.cc the rest. Removal is in sys/remove.h. Every failure
// comes back as an Error worded like "open <path>: no such file or directory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/os_error.h"

namespace norvane::sys {

// Permission bits of a file (0644), as the platform keeps them.
using FileMode = std::uint32_t;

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

// True when `path` starts at a root: "/x"; on Windows also "C:/x", "\\x" and
// "//server/share".
bool IsAbsPath(std::string_view path);

// `path` as seen from folder `base`: cleaned as it is when absolute, else
// joined to `base` ("/w" and "../p" -> "/p").
std::string AbsolutePath(std::string_view base, std::string_view path);

enum class FileKind { kMissing, kFile, kDir, kOther };

// What is at `path`, following symbolic links. A failed look-up other than
// "does not exist" is an error; "does not exist" is kMissing.
Result<FileKind> Stat(const std::string& path);

// True when an entry of any kind exists at `path` (links followed).
bool Exists(const std::string& path);

// True when an entry of any kind exists at `path` itself: a dangling link counts.
bool EntryExists(const std::string& path);

// What a look at one entry finds.
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  bool link = false;      // the entry itself is a symbolic link (LinkInfo only)
  int64_t size = 0;       // bytes
  FileMode perm = 0;      // permission bits
  int64_t mtime = 0;      // last change, whole seconds since 1970
};

// Looks at `path`, following links. Error: "stat <path>: ...", also when it
// does not exist.
Result<FileInfo> StatInfo(const std::string& path);

// Looks at `path` without following a link there: a link is kind kOther with
// `link` set. Nothing there is kMissing, not an error; other failures:
// "lstat <path>: ...".
Result<FileInfo> LinkInfo(const std::string& path);

// True when `path` is a folder (links followed).
bool IsDir(const std::string& path);

// Replaces `path` atomically with `data` through an AtomicWriter: a new file
// gets `mode` less the umask, an existing regular file keeps its mode, a link
// is replaced rather than written through.
Status WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode = 0644);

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

// Looks at the open file `fd`; `path` names it in the error "stat <path>: ...".
Result<FileInfo> FdInfo(const Fd& fd, const std::string& path);

// Reads at most `size` bytes from `fd` into `buf`, waiting for them; 0 at
// the end. Error: "read <name>: ...".
Result<size_t> ReadSome(int fd, char* buf, size_t size, std::string_view name);

// Writes all of `data` to `fd`. Error: "write <name>: ..." (a full disk among them).
Status WriteAll(int fd, std::string_view data, std::string_view name);

// Closes `fd` and reports what closing found (a delayed write error).
// Error: "close <name>: ...".
Status Close(Fd& fd, std::string_view name);

// Sets the permission bits of the open file `fd` exactly, whatever the umask.
// Error: "chmod <name>: ...".
Status SetMode(int fd, FileMode mode, std::string_view name);

// Opens `path` for reading when it is a regular file, links followed, with no
// root to stay inside (files of the tool's own, such as the login). A FIFO
// cannot block the open. Errors: "open <path>: ...", "read <path>: is a
// directory", "read <path>: not a regular file"; `missing` (when given) is
// set when the open failed because nothing is there.
Result<Fd> OpenRegular(const std::string& path, bool* missing = nullptr);

// Reads the rest of the open file `fd`, at most `limit` bytes: a longer file
// is the error "read <name>: larger than 16 MiB".
Result<std::string> ReadRest(const Fd& fd, std::string_view name, size_t limit);

// Copies the rest of the open file `in` to `out`, in the kernel where it can,
// else by reads and writes; looks at `stop` between chunks of 8 MiB and,
// once it is raised, stops with "interrupted". Errors name the failed call
// ("sendfile: no space left on device").
Status CopyData(const Fd& in, const Fd& out, std::stop_token stop = {});

// A file made by CreateUniqueFile.
struct NewFile {
  std::string path;
  Fd fd;  // open for reading and writing
};

// The one way to make a temporary file: creates `pattern` with its '*'
// replaced by 6 random digits, exclusively (never an existing file, never
// through a link), with `mode` less the umask, trying other digits while the
// name is taken. Error: "open <shown>: ..." where `shown` is "" for the pattern.
Result<NewFile> CreateUniqueFile(const std::string& pattern, FileMode mode, std::string_view shown = {});

// Renames `from` to `to`, replacing what stands there. Error: "rename <from>: ...".
Status Rename(const std::string& from, const std::string& to);

// Creates the one folder `path` (its parent must exist). Error: "mkdir <path>: ...".
Status Mkdir(const std::string& path, FileMode mode = 0755);

// Opens the lock file `path` for reading and writing, creating it (0644 less
// the umask) when missing and never through a link. Error: "open <path>: ...".
Result<Fd> OpenLockFile(const std::string& path);

// Takes the exclusive lock on the open lock file `fd` without waiting: true
// when taken, false while another holder (another descriptor, also in this
// process) has it. Error: "flock <path>: ...".
Result<bool> TryLock(const Fd& fd, const std::string& path);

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
  static Result<AtomicWriter> Create(const std::string& path, FileMode mode = 0644);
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
Status MkdirAll(const std::string& path, FileMode mode = 0755);

// Names of the entries of `dir` ("." and ".." left out) in byte order.
// Error: "open <dir>: ...".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// One entry met by WalkTree.
struct TreeEntry {
  std::string path;       // the walk's root joined with `rel`
  std::string rel;        // relative to the root, "/" between parts; "" for the root itself
  bool dir = false;       // a folder (never a link to one)
  bool link = false;      // a symbolic link
  std::string root_real;  // the walk's root with every link resolved
};

// OpenInside for an entry of WalkTree, without resolving the root again: an
// entry that is no link lies inside already (the walk enters no link), so
// only its kind is checked. Errors as OpenInside.
Result<Fd> OpenEntry(const TreeEntry& entry);

// Says whether to take an entry; false leaves it out, a folder with all below it.
using TreeFilter = std::function<bool(const TreeEntry&)>;
// Takes one entry; an error stops the walk.
using TreeVisit = std::function<Status(const TreeEntry&)>;

// The one tree walk, under the link policy: visits the entry `rel` of `root`
// and, when it is a folder, everything below it in byte order, each folder
// right before its content. Links are never followed into folders: a link
// that resolves to a folder inside `root` is passed over (what it leads to is
// met at its real place); every other entry that is not a folder, links
// included, goes to `visit`, which opens it with OpenInside(root, ...), where
// a link out of `root`, a FIFO, socket or device is refused. `keep` (when
// given) is asked first about every entry. Entries that vanish during the
// walk are passed over. Errors: "open <folder>: ..." for a folder that cannot
// be listed, "lstat <path>: ..." for an entry that cannot be examined, and
// the first error of `visit`.
Status WalkTree(const std::string& root, const std::string& rel, const TreeVisit& visit, const TreeFilter& keep = {});

// Called for every entry of a tree that is not a folder, with the entry (for
// OpenEntry) and the matching path under the destination.
using MirrorFile = std::function<Status(const TreeEntry& from, const std::string& to)>;

// Mirrors the folder `src` under `dst` through WalkTree(src, ""): creates
// `dst` and every folder below it (0755, missing parents of `dst` included)
// and calls `file` for every other entry the walk takes. On the destination
// side a link standing where a folder goes is replaced by the folder, so
// nothing is written through a link; a file there is the error "mkdir <path>:
// not a directory". The first error stops the walk and is returned.
Status MirrorTree(const std::string& src, const std::string& dst, const MirrorFile& file);

// The current working folder, or "" when it cannot be determined.
std::string Getwd();

// The user's home folder: $HOME, else the password database (Windows: the
// user profile folder, %USERPROFILE%, else the system's profile folder).
// Error: NoHomeError().
Result<std::string> HomeDir();

// The error of an unknown home folder: "$HOME is not defined" (Windows:
// "%USERPROFILE% is not defined").
Error NoHomeError();

// The folder for temporary files: $TMPDIR, else /tmp (Windows: the
// system's temporary folder, GetTempPathW).
std::string TempDir();

// An error for a failed call on a path: "<op> <path>: <strerror(err)>",
// the path as ShownPath shows it.
Error PathError(std::string_view op, std::string_view path, int err);

// The longest path, in bytes, that the system's calls take (PATH_MAX less
// its terminating zero); a longer one fails as "file name too long".
inline constexpr size_t kLongestPath = 4095;

// `path` as a message shows it: whole up to kLongestPath bytes; a longer one,
// which no call takes anyway, as its first and last 60 characters around "…".
std::string ShownPath(std::string_view path);

// "<context> <path>: <cause>", except that a path too long to show whole is
// left out of the context when the cause already names it (shortened), so
// that it appears once.
Error WrapPath(Error cause, std::string_view context, std::string_view path);

// True when no call of the system takes `path` whole (POSIX: longer than
// kLongestPath); paths relative to the folder it names still work.
bool TooLongForSystem(std::string_view path);

}  // namespace norvane::sys
