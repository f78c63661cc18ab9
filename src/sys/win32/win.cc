#include "sys/win32/win.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "sys/fs.h"

namespace norvane::sys::win {

std::wstring Wide(std::string_view utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered before it.
  if (utf8.empty()) return {};
  // The first call only measures. The explicit length means no terminator is counted, so n is
  // exactly the size of the result.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// The slash is required because "C:notes" is relative to the current folder of drive C; such a
// path must go through GetFullPathNameW.
bool IsDriveAbsolute(std::wstring_view p) {
  return p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/') &&
         ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
}

// A third character of "?" or "." marks a prefix such as "\\?\" or "\\.\", not a server name.
bool IsUnc(std::wstring_view p) {
  return p.size() > 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') && p[2] != L'?' &&
         p[2] != L'.';
}

}  // namespace

std::wstring WinPath(std::string_view path) {
  std::wstring p = Wide(path);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  // Tested after the slashes are turned, so "//?/C:/a" also counts as already prefixed.
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return p;
  if (!IsDriveAbsolute(p) && !IsUnc(p)) {
    // GetFullPathNameW also folds "." and ".." the way the system would
    // have without the prefix.
    const DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    // The measuring call counts the terminator and the filling call does not, so success means got
    // < n. A larger value means the result grew in between, for example through a change of
    // current folder; the path is then returned without a prefix.
    if (n == 0) return p;
    std::wstring full(n, L'\0');
    const DWORD got = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return p;
    full.resize(got);
    p = std::move(full);
  }
  // "//server/share/a" has become "\\server\share\a" by now; dropping its two leading backslashes
  // gives "\\?\UNC\server\share\a".
  if (IsUnc(p)) return L"\\\\?\\UNC\\" + p.substr(2);
  if (IsDriveAbsolute(p)) return L"\\\\?\\" + p;
  return p;
}

std::string ToolPath(std::wstring_view path) {
  // The longer prefix must be tested first: "\\?\" matches it too and would leave
  // "UNC\server\share".
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path.remove_prefix(8);
    std::string out = "//" + Narrow(path);
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  }
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  std::string out = Narrow(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return 0;
  }
}

std::string Message(DWORD code) {
  if (const int err = ErrnoOf(code); err != 0) return FromErrno(err).message();
  std::string text;
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n != 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("Windows error {}", code);
  return base::AsSentencePart(std::move(text));
}

Error PathError(std::string_view op, std::string_view path, DWORD code) {
  return Error(fmt::format("{} {}: {}", op, path, Message(code)));
}

Error Fail(std::string_view what, DWORD code) { return Error(fmt::format("{}: {}", what, Message(code))); }

// Follows ErrnoOf, so an invalid drive or an unreachable network name counts as missing too.
bool IsMissing(DWORD code) {
  const int err = ErrnoOf(code);
  return err == ENOENT || err == ENOTDIR;
}

DWORD RemoveEntry(const std::wstring& path, DWORD attributes) {
  const bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto remove = [&] { return dir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()); };
  if (remove()) return ERROR_SUCCESS;
  DWORD code = ::GetLastError();
  if (code != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return code;
  // If the attribute cannot be cleared, the caller gets the code of the failed removal, not of
  // this call.
  if (!::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return code;
  if (remove()) return ERROR_SUCCESS;
  // Read before the attributes are put back, since that call may overwrite the last error.
  code = ::GetLastError();
  ::SetFileAttributesW(path.c_str(), attributes);  // left as it was found
  return code;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this test, self-assignment would close the handle and leave the object empty.
  if (this != &other) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

Handle::~Handle() {
  if (h_ != nullptr) ::CloseHandle(h_);
}

int FromHandle(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

// A bad descriptor gives -1, which is the value of INVALID_HANDLE_VALUE. The descriptor still owns
// the handle, so callers must not close it.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace norvane::sys::win
