// What every file of sys/win32/ shares: text at the seam (UTF-8 inside the
// tool, UTF-16 at every Win32 call), the tool's path form, Win32 errors as
// the tool's errors, and an owning handle.
//
// Paths inside the tool are UTF-8 with "/" between parts; an absolute one
// starts with a drive ("C:/Users/ada") or, for a network share, with
// "//server/share/". Win32 calls get them as UTF-16 with "\" and the "\\?\"
// prefix (WinPath), so that paths longer than MAX_PATH work without the
// user's long-path setting. Paths read from Windows come back to the tool's
// form through ToolPath.
//
// Descriptors: sys::Fd and the `int fd` of sys/fs.h are C runtime
// descriptors on Windows; FromHandle wraps a HANDLE in one and HandleOf
// gives the HANDLE back.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "sys/os_error.h"

namespace norvane::sys::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The tool's path as a Win32 call wants it: "\" between parts, and the
// "\\?\" (or "\\?\UNC\") prefix on an absolute path. A relative path is
// made absolute against the current folder first, since the prefix turns
// off the system's own path processing.
std::wstring WinPath(std::string_view path);

// A path from Windows in the tool's form: "\" becomes "/", and the "\\?\"
// and "\\?\UNC\" prefixes are dropped.
std::string ToolPath(std::wstring_view path);

// The errno value closest to a Win32 error code (ENOENT for
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, EACCES, EEXIST, ENOTEMPTY,
// ENOSPC, ...), or 0 when there is none.
int ErrnoOf(DWORD code);

// The text of a Win32 error in the tool's style: the errno text when one
// matches ("no such file or directory"), else the system's own message,
// starting in lower case and without its final period.
std::string Message(DWORD code);

// "<op> <path>: <message>", the form of sys::PathError.
Error PathError(std::string_view op, std::string_view path, DWORD code);

// "<what>: <message>".
Error Fail(std::string_view what, DWORD code);

// True for the codes that say nothing is at a path: ENOENT's, and ENOTDIR's
// (a file standing where a folder was expected).
bool IsMissing(DWORD code);

// Removes the one entry at `path` (in WinPath form) whose attributes were
// found to be `attributes`: a folder, or a link or junction to one, with
// RemoveDirectoryW, anything else with DeleteFileW; a link goes itself,
// never what it leads to. A read-only entry loses the attribute first, as
// POSIX removes a file whatever its mode. ERROR_SUCCESS or the error code.
DWORD RemoveEntry(const std::wstring& path, DWORD attributes);

// An owned kernel handle, closed on destruction. Holds nullptr or a handle;
// INVALID_HANDLE_VALUE is taken as nullptr.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// A C runtime descriptor that owns `h` (closing the descriptor closes the
// handle); -1 on failure, when `h` is closed. `flags`: _O_RDONLY, _O_WRONLY,
// _O_APPEND, ... (binary mode is always added).
int FromHandle(HANDLE h, int flags);

// The HANDLE under a C runtime descriptor, or INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd);

}  // namespace norvane::sys::win
