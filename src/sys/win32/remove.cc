// Removing on Windows without ever following a reparse point: a symbolic
// link or a junction is removed itself, as a file or an empty folder, and
// what it leads to stays. Read-only files are removed as well, as POSIX
// removes a file whatever its mode.
#include "sys/remove.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "sys/fs.h"
#include "sys/win32/win.h"

namespace norvane::sys {

namespace {

// Keeps the first failure of a walk that goes on after failures.
void Note(std::optional<Error>& first, Error e) {
  if (!first) first = std::move(e);
}

// A real folder, not a link or junction standing for one.
bool IsRealDir(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The entries of the folder `path` with their attributes as listed.
struct Listed {
  std::string name;
  DWORD attributes = 0;
};

std::vector<Listed> List(const std::string& path, std::optional<Error>& first) {
  std::vector<Listed> out;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = win::WinPath(path) + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (!win::IsMissing(code)) Note(first, win::PathError("open", path, code));
    return out;
  }
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") out.push_back({win::Narrow(name), found.dwFileAttributes});
  } while (::FindNextFileW(find, &found) || (code = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) Note(first, win::PathError("readdirent", path, code));
  return out;
}

// Empties the real folder `path`. The folder is held open without delete
// sharing while its entries go, so that it cannot be renamed away and a
// junction put in its place meanwhile: what is removed lies below the
// folder that was looked at.
void EmptyDir(const std::string& path, std::optional<Error>& first) {
  win::Handle held(::CreateFileW(win::WinPath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
  if (!held) {
    const DWORD code = ::GetLastError();
    if (!win::IsMissing(code)) Note(first, win::PathError("open", path, code));
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(held.get(), &info)) {
    Note(first, win::PathError("open", path, ::GetLastError()));
    return;
  }
  if (!IsRealDir(info.dwFileAttributes)) return;  // swapped for a link: removed as one by the caller
  for (const Listed& entry : List(path, first)) {
    const std::string child = JoinPath(path, entry.name);
    if (IsRealDir(entry.attributes)) EmptyDir(child, first);
    const DWORD code = win::RemoveEntry(win::WinPath(child), entry.attributes);
    if (code != ERROR_SUCCESS && !win::IsMissing(code)) Note(first, win::PathError("unlinkat", child, code));
  }
}

}  // namespace

Status Remove(const std::string& path) {
  const std::wstring wide = win::WinPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Unexpected(win::PathError("remove", path, ::GetLastError()));
  const DWORD code = win::RemoveEntry(wide, attributes);
  if (code != ERROR_SUCCESS) return Unexpected(win::PathError("remove", path, code));
  return {};
}

Status RemoveAll(const std::string& path) {
  const std::wstring wide = win::WinPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (win::IsMissing(code)) return {};
    return Unexpected(win::PathError("lstat", path, code));
  }
  std::optional<Error> first;
  if (IsRealDir(attributes)) EmptyDir(path, first);
  // The folder's own attributes again: its read-only one may be gone since.
  const DWORD now = ::GetFileAttributesW(wide.c_str());
  if (now != INVALID_FILE_ATTRIBUTES) {
    const DWORD code = win::RemoveEntry(wide, now);
    if (code != ERROR_SUCCESS && !win::IsMissing(code)) Note(first, win::PathError("unlinkat", path, code));
  }
  if (first) return Unexpected(std::move(*first));
  return {};
}

}  // namespace norvane::sys
