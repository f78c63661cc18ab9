// File-system helpers over POSIX calls. Every failure comes back as an Error
// worded like "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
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

// Reads a whole file. Errors: "open <path>: ...", "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` with `mode` (before the umask) and writes `data`.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces `path` atomically: writes a temporary file in the same folder and
// renames it over `path`. A new file gets `mode`; an existing one keeps its mode.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates `path` and every missing parent with `mode`. An existing folder is fine.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// Names of the entries of `dir` ("." and ".." left out) in byte order.
// Error: "open <dir>: ...".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Called for every entry of a tree that is not a folder, with its path and
// the matching path under the destination.
using MirrorFile = std::function<Status(const std::string& from, const std::string& to)>;

// Mirrors the folder `src` under `dst`: creates `dst` and every folder below
// it (0755, missing parents included) and calls `file` for every other entry,
// folders first and entries in byte order, each folder's content right after
// the folder. Symbolic links are never followed into folders; they go to
// `file`. The first error stops the walk and is returned.
Status MirrorTree(const std::string& src, const std::string& dst, const MirrorFile& file);

// The current working folder, or "" when it cannot be determined.
std::string Getwd();

// The user's home folder: $HOME, else the password database.
Result<std::string> HomeDir();

// An error for a failed call on a path: "<op> <path>: <strerror(err)>".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace norvane::sys
