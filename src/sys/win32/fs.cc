// The Windows half of sys/fs.h: every call of sys/fs.h that meets the system.
//
// Links are reparse points: a symbolic link or a junction counts as a link,
// looked at with FILE_FLAG_OPEN_REPARSE_POINT and resolved with
// GetFinalPathNameByHandleW. Modes map onto what Windows keeps: a mode
// without group or other bits gives the file a protected DACL for the
// current user alone, one without owner write the read-only attribute.
#include "sys/fs.h"
#include "sys/remove.h"

// windows.h before the headers that build on it.
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
// The known folders' GUIDs defined here rather than taken from libuuid.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "sys/fs_platform.h"
#include "sys/win32/win.h"

namespace norvane::sys {

namespace {

using win::Handle;
using win::WinPath;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when a reparse tag makes the entry a link: a symbolic link or a
// junction. Other reparse points (cloud placeholders, deduplicated files)
// are the files they stand for.
bool IsLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// Opens `path` to look at it: the entry itself when `follow` is false, else
// what its links lead to. Folders open as well.
Handle OpenForLook(const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return Handle(::CreateFileW(WinPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                              nullptr));
}

// Seconds since 1970 of a FILETIME (100 ns since 1601).
int64_t UnixSeconds(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// The permission bits that stand for Windows' attributes.
FileMode PermOf(DWORD attributes) {
  const bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (dir) return read_only ? 0555 : 0755;
  return read_only ? 0444 : 0644;
}

// Looks at the open handle `h`; a reparse point met through
// FILE_FLAG_OPEN_REPARSE_POINT is a link when its tag says so.
Result<FileInfo> InfoOfHandle(HANDLE h, const std::string& path, std::string_view op) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return FileInfo{.kind = FileKind::kOther};
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!::GetFileInformationByHandle(h, &bhfi)) return Unexpected(win::PathError(op, path, ::GetLastError()));
  FileInfo info{.kind = (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDir : FileKind::kFile,
                .size = static_cast<int64_t>((static_cast<uint64_t>(bhfi.nFileSizeHigh) << 32) | bhfi.nFileSizeLow),
                .perm = PermOf(bhfi.dwFileAttributes),
                .mtime = UnixSeconds(bhfi.ftLastWriteTime)};
  if ((bhfi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && IsLinkTag(tag.ReparseTag)) {
      info.kind = FileKind::kOther;
      info.link = true;
      info.size = 0;
    }
  }
  return info;
}

// Looks at `path`; nothing there is kMissing.
Result<FileInfo> Look(const std::string& path, bool follow, std::string_view op) {
  if (HasNulChar(path)) return Unexpected(PathError(op, path, EINVAL));
  Handle h = OpenForLook(path, follow);
  if (!h) {
    const DWORD code = ::GetLastError();
    // A name Windows cannot hold (a control character, `<`, `|`, ...) names
    // no entry: it is missing, as on a system where such names exist.
    if (win::IsMissing(code) || code == ERROR_INVALID_NAME) return FileInfo{};
    return Unexpected(win::PathError(op, path, code));
  }
  return InfoOfHandle(h.get(), path, op);
}

// The SID of the user this process runs as, in a buffer of its own.
std::vector<unsigned char> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return {};
  return out;
}

// A DACL that grants the current user full control and nobody else anything.
// `inherit` passes it on to what a folder comes to hold.
Result<std::vector<unsigned char>> OwnerOnlyAcl(bool inherit) {
  static const std::vector<unsigned char> sid = CurrentUserSid();
  if (sid.empty()) return Fail("could not read the current user's identity");
  PSID user = const_cast<unsigned char*>(sid.data());
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
  std::vector<unsigned char> acl(size);
  auto* p = reinterpret_cast<ACL*>(acl.data());
  if (!::InitializeAcl(p, size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(p, ACL_REVISION, inherit ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                               FILE_ALL_ACCESS, user)) {
    return Unexpected(win::Fail("could not build an access list", ::GetLastError()));
  }
  return acl;
}

// True for a mode that keeps group and others out (0600, 0700, 0400).
bool OwnerOnly(FileMode mode) { return (mode & 077) == 0; }

// Security attributes for a new file or folder of `mode`: a protected
// owner-only DACL, or none (the inherited ACL) for other modes.
struct NewSecurity {
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
  SECURITY_ATTRIBUTES* get() { return acl.empty() ? nullptr : &sa; }
};

Status MakeSecurity(NewSecurity& out, FileMode mode, bool dir) {
  if (!OwnerOnly(mode)) return {};
  auto acl = OwnerOnlyAcl(dir);
  if (!acl) return Unexpected(acl.error());
  out.acl = std::move(*acl);
  if (!::InitializeSecurityDescriptor(&out.sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&out.sd, TRUE, reinterpret_cast<ACL*>(out.acl.data()), FALSE) ||
      !::SetSecurityDescriptorControl(&out.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Unexpected(win::Fail("could not build a security descriptor", ::GetLastError()));
  }
  out.sa = {.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = &out.sd, .bInheritHandle = FALSE};
  return {};
}

// Sets or clears the read-only attribute of the open file `h`.
bool SetReadOnly(HANDLE h, bool read_only) {
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!::GetFileInformationByHandle(h, &bhfi)) return false;
  DWORD attributes = bhfi.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (read_only) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == bhfi.dwFileAttributes) return true;
  // Zero times leave them as they are; zero attributes would too, so a file
  // left with none is given the "normal" one.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// True when the file at `path` carries a protected DACL, as one written
// owner-only does.
bool HasProtectedDacl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring wide = WinPath(path);
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool is_protected = ::GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  ::LocalFree(sd);
  return is_protected;
}

// The refusal of a link where none may be, worded as POSIX words the
// ELOOP of an open that does not follow links.
Error LinkRefused(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: too many levels of symbolic links", op, path));
}

// The failure of a C runtime call on `name`, from the errno it set.
Error CrtError(std::string_view op, std::string_view name) { return PathError(op, name, errno); }

// The C runtime descriptor for the open file `h`, opened as `path`.
Result<Fd> Adopt(Handle h, int flags, std::string_view path) {
  Fd fd(win::FromHandle(h.release(), flags));
  if (fd.get() < 0) return Unexpected(CrtError("open", path));
  return fd;
}

}  // namespace

Result<FileKind> Stat(const std::string& path) {
  auto info = Look(path, true, "stat");
  if (!info) return Unexpected(info.error());
  return info->kind;
}

bool Exists(const std::string& path) {
  auto info = Look(path, true, "stat");
  return info && info->kind != FileKind::kMissing;
}

bool EntryExists(const std::string& path) {
  auto info = Look(path, false, "lstat");
  return info && info->kind != FileKind::kMissing;
}

bool IsDir(const std::string& path) {
  auto info = Look(path, true, "stat");
  return info && info->kind == FileKind::kDir;
}

Result<FileInfo> StatInfo(const std::string& path) {
  if (HasNulChar(path)) return Unexpected(PathError("stat", path, EINVAL));
  Handle h = OpenForLook(path, true);
  if (!h) return Unexpected(win::PathError("stat", path, ::GetLastError()));
  return InfoOfHandle(h.get(), path, "stat");
}

Result<FileInfo> LinkInfo(const std::string& path) { return Look(path, false, "lstat"); }

Result<FileInfo> FdInfo(const Fd& fd, const std::string& path) {
  const HANDLE h = win::HandleOf(fd.get());
  if (h == INVALID_HANDLE_VALUE) return Unexpected(PathError("stat", path, EBADF));
  return InfoOfHandle(h, path, "stat");
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<size_t> ReadSome(int fd, char* buf, size_t size, std::string_view name) {
  const unsigned want = static_cast<unsigned>(std::min<size_t>(size, INT_MAX));
  // The C runtime reads a pipe whose writer has gone as the end of the data.
  const int n = ::_read(fd, buf, want);
  if (n >= 0) return static_cast<size_t>(n);
  return Unexpected(CrtError("read", name));
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const unsigned want = static_cast<unsigned>(std::min<size_t>(data.size(), INT_MAX));
    const int n = ::_write(fd, data.data(), want);
    if (n < 0) return Unexpected(CrtError("write", name));
    // The C runtime reports a full disk as a short write without an error.
    if (n == 0) return Unexpected(PathError("write", name, ENOSPC));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Close(Fd& fd, std::string_view name) {
  if (::_close(fd.release()) != 0) return Unexpected(CrtError("close", name));
  return {};
}

Status SetMode(int fd, FileMode mode, std::string_view name) {
  const HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Unexpected(PathError("chmod", name, EBADF));
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!::GetFileInformationByHandle(h, &bhfi)) return Unexpected(win::PathError("chmod", name, ::GetLastError()));
  if (OwnerOnly(mode)) {
    auto acl = OwnerOnlyAcl((bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (!acl) return Unexpected(Error(fmt::format("chmod {}: {}", name, acl.error().message())));
    const DWORD set = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, reinterpret_cast<ACL*>(acl->data()), nullptr);
    if (set != ERROR_SUCCESS) return Unexpected(win::PathError("chmod", name, set));
  }
  if (!SetReadOnly(h, (mode & 0200) == 0)) return Unexpected(win::PathError("chmod", name, ::GetLastError()));
  return {};
}

Result<Fd> OpenRegular(const std::string& path, bool* missing) {
  if (HasNulChar(path)) return Unexpected(PathError("open", path, EINVAL));
  Handle h(::CreateFileW(WinPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD code = ::GetLastError();
    if (missing != nullptr) *missing = win::ErrnoOf(code) == ENOENT;
    return Unexpected(win::PathError("open", path, code));
  }
  auto info = InfoOfHandle(h.get(), path, "stat");
  if (!info) return Unexpected(info.error());
  if (info->kind == FileKind::kDir) return Unexpected(PathError("read", path, EISDIR));
  if (info->kind != FileKind::kFile) return Fail(fmt::format("read {}: not a regular file", path));
  return Adopt(std::move(h), _O_RDONLY, path);
}

Status CopyData(const Fd& in_fd, const Fd& out_fd, std::stop_token stop) {
  const HANDLE in = win::HandleOf(in_fd.get());
  const HANDLE out = win::HandleOf(out_fd.get());
  // Large files go in chunks of 8 MiB, with a look at the cancellation
  // between them.
  constexpr size_t kChunk = 8 << 20;
  std::vector<char> buf(1 << 20);
  for (size_t since_check = 0;; since_check += buf.size()) {
    if (since_check >= kChunk) {
      if (stop.stop_requested()) return Fail("interrupted");
      since_check = 0;
    }
    DWORD got = 0;
    if (!::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {};
      return Unexpected(win::Fail("read", code));
    }
    if (got == 0) return {};
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!::WriteFile(out, buf.data() + done, got - done, &put, nullptr)) {
        return Unexpected(win::Fail("write", ::GetLastError()));
      }
      done += put;
    }
  }
}

Result<NewFile> CreateUniqueFile(const std::string& pattern, FileMode mode, std::string_view shown) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos || HasNulChar(pattern)) return Unexpected(PathError("open", pattern, EINVAL));
  if (shown.empty()) shown = pattern;
  NewSecurity security;
  if (Status made = MakeSecurity(security, mode, false); !made) {
    return Unexpected(Error(fmt::format("open {}: {}", shown, made.error().message())));
  }
  static std::atomic<unsigned> serial{0};
  std::mt19937 digits(std::random_device{}() ^ (serial.fetch_add(1) * 2654435761U) ^
                      static_cast<unsigned>(::GetCurrentProcessId()) ^ static_cast<unsigned>(::GetTickCount64()));
  const std::string head = pattern.substr(0, star);
  const std::string tail = pattern.substr(star + 1);
  for (int tries = 10001; tries > 0; --tries) {
    const std::string path = head + fmt::format("{:06}", digits() % 1000000) + tail;
    // CREATE_NEW fails on any entry of the name, a link included, so the
    // file is never made through one. WRITE_DAC lets SetMode protect it later.
    Handle h(::CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL | DELETE,
                           kShareAll, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return Unexpected(win::PathError("open", shown, code));
    }
    // The read-only attribute comes after the writing handle exists, as a
    // POSIX open of a new 0444 file still gives a descriptor to write with.
    if ((mode & 0200) == 0 && !SetReadOnly(h.get(), true)) {
      const DWORD code = ::GetLastError();
      FILE_DISPOSITION_INFO gone{.DeleteFile = TRUE};
      ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
      return Unexpected(win::PathError("open", shown, code));
    }
    auto fd = Adopt(std::move(h), _O_RDWR, shown);
    if (!fd) return Unexpected(fd.error());
    return NewFile{.path = path, .fd = std::move(*fd)};
  }
  return Unexpected(PathError("open", shown, EEXIST));
}

namespace {

// The "\??\" form of a path that the kernel's own rename call takes.
std::wstring NtPath(const std::string& path) {
  std::wstring wide = WinPath(path);
  if (wide.starts_with(L"\\\\?\\")) wide[1] = L'?';
  return wide;
}

// Renames with POSIX semantics: the destination is replaced even while
// others hold it open (their handles keep the old file), as rename does on
// POSIX. Windows 10 1607 and later on NTFS; false where the system or the
// file system cannot, with GetLastError set.
bool PosixRename(const std::string& from, const std::string& to) {
  // The entry itself, a link included, is what moves.
  Handle h(::CreateFileW(WinPath(from).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  const std::wstring target = NtPath(to);
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // Replace, POSIX semantics, and a read-only destination replaced too
  // (FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE, 0x40).
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS | 0x40;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  // FileRenameInfoEx (22), which these headers leave out for a version
  // test that never holds.
  const auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return ::SetFileInformationByHandle(h.get(), rename_info_ex, info, static_cast<DWORD>(buf.size())) != 0;
}

// Renames `from` over `to`: with POSIX semantics where the system has them,
// else with MoveFileExW, clearing a read-only destination's attribute, since
// POSIX rename replaces such a file like any other.
bool MoveReplacing(const std::string& from, const std::string& to) {
  if (PosixRename(from, to)) return true;
  const std::wstring wide_from = WinPath(from);
  const std::wstring wide_to = WinPath(to);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) return true;
  const DWORD code = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(wide_to.c_str());
  if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::SetLastError(code);
    return false;
  }
  ::SetFileAttributesW(wide_to.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) return true;
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(wide_to.c_str(), attributes);
  ::SetLastError(again);
  return false;
}

}  // namespace

Status Rename(const std::string& from, const std::string& to) {
  if (HasNulChar(from) || HasNulChar(to)) return Unexpected(PathError("rename", from, EINVAL));
  if (!MoveReplacing(from, to)) return Unexpected(win::PathError("rename", from, ::GetLastError()));
  return {};
}

Status Mkdir(const std::string& path, FileMode mode) {
  if (HasNulChar(path)) return Unexpected(PathError("mkdir", path, EINVAL));
  NewSecurity security;
  if (Status made = MakeSecurity(security, mode, true); !made) {
    return Unexpected(Error(fmt::format("mkdir {}: {}", path, made.error().message())));
  }
  if (!::CreateDirectoryW(WinPath(path).c_str(), security.get())) {
    return Unexpected(win::PathError("mkdir", path, ::GetLastError()));
  }
  return {};
}

Status MkdirAll(const std::string& path, FileMode mode) {
  if (path.empty()) return {};
  // Parents first, from the outermost missing one down; the volume itself
  // ("C:/") always exists.
  std::vector<std::string> missing;
  for (std::string at = CleanPath(path);; at = DirName(at)) {
    auto info = LinkInfo(at);
    if (!info) return Unexpected(info.error());
    if (info->kind != FileKind::kMissing) {
      if (!IsDir(at)) return Unexpected(PathError("mkdir", path, ENOTDIR));
      break;
    }
    missing.push_back(at);
    if (DirName(at) == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Status made = Mkdir(*it, mode); !made && !IsDir(*it)) return made;
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (HasNulChar(path)) return Unexpected(PathError("remove", path, EINVAL));
  const std::wstring wide = WinPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (win::IsMissing(code)) return {};
    return Unexpected(win::PathError("remove", path, code));
  }
  // A real folder is not a file to remove; a link to one (or a junction) is.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Unexpected(PathError("remove", path, EISDIR));
  }
  const DWORD code = win::RemoveEntry(wide, attributes);
  if (code == ERROR_SUCCESS || win::IsMissing(code)) return {};
  return Unexpected(win::PathError("remove", path, code));
}

Result<Fd> OpenLockFile(const std::string& path) {
  if (HasNulChar(path)) return Unexpected(PathError("open", path, EINVAL));
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted as the lock file is opened
  // itself and refused below, never a way to create or open a file elsewhere.
  Handle h(::CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return Unexpected(win::PathError("open", path, ::GetLastError()));
  auto info = InfoOfHandle(h.get(), path, "open");
  if (!info) return Unexpected(info.error());
  if (info->link) return Unexpected(LinkRefused("open", path));
  return Adopt(std::move(h), _O_RDWR, path);
}

Result<bool> TryLock(const Fd& fd, const std::string& path) {
  const HANDLE h = win::HandleOf(fd.get());
  if (h == INVALID_HANDLE_VALUE) return Unexpected(PathError("flock", path, EBADF));
  // One byte far past any content: Windows' locks are mandatory, and one
  // over the content would keep others from reading it. Closing the handle
  // releases the lock, as closing the descriptor does on POSIX.
  OVERLAPPED at{};
  at.OffsetHigh = 0x7fffffff;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return Unexpected(win::PathError("flock", path, code));
}

namespace {

// RealPath for a path that GetFinalPathNameByHandleW cannot give back (some
// implementations of it stop at MAX_PATH): the absolute path itself, when no
// folder on the way is a reparse point. Else "" with errno set.
std::string PlainRealPath(const std::string& path) {
  const std::string full = CleanPath(win::ToolPath(WinPath(path)));
  for (std::string at = full;; at = DirName(at)) {
    const DWORD attributes = ::GetFileAttributesW(WinPath(at).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      errno = EINVAL;
      return std::string();
    }
    if (DirName(at) == at) return full;
  }
}

}  // namespace

std::string RealPath(const std::string& path) {
  if (HasNulChar(path)) {
    errno = EINVAL;
    return std::string();
  }
  Handle h = OpenForLook(path, true);
  if (!h) {
    const int err = win::ErrnoOf(::GetLastError());
    errno = err != 0 ? err : EACCES;
    return std::string();
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_MORE_DATA) return PlainRealPath(path);
      const int err = win::ErrnoOf(code);
      errno = err != 0 ? err : EINVAL;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::ToolPath(buf);
    }
    buf.resize(n);
  }
}

Result<Fd> OpenRegularAt(const std::string& path, const std::string& real) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link swapped in after `real` was
  // resolved is opened itself, and refused below, rather than followed.
  Handle h(::CreateFileW(WinPath(real).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return Unexpected(win::PathError("open", path, ::GetLastError()));
  auto info = InfoOfHandle(h.get(), path, "stat");
  if (!info) return Unexpected(info.error());
  if (info->kind == FileKind::kDir) return Unexpected(PathError("read", path, EISDIR));
  if (info->link) return Unexpected(LinkRefused("open", path));
  if (info->kind != FileKind::kFile) return Unexpected(Error(fmt::format("open {}: is a device, not a regular file", path)));
  return Adopt(std::move(h), _O_RDONLY, path);
}

Result<AtomicWriter> AtomicWriter::Create(const std::string& path, FileMode mode) {
  if (HasNulChar(path)) return Unexpected(PathError("open", path, EINVAL));
  // A regular file keeps its mode, as it would when truncated in place: its
  // read-only attribute, and its owner-only DACL when it has one. A link or
  // anything else is simply replaced.
  auto there = LinkInfo(path);
  const bool keep_mode = there && there->kind == FileKind::kFile && !there->link;
  if (keep_mode) mode = HasProtectedDacl(path) ? there->perm & 0700 : there->perm;
  auto made = CreateUniqueFile(JoinPath(DirName(path), "." + BaseName(path) + ".tmp*"), mode, path);
  if (!made) return Unexpected(made.error());
  return AtomicWriter(path, std::move(made->path), std::move(made->fd));
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, std::string())), fd_(std::move(other.fd_)) {}

AtomicWriter::~AtomicWriter() {
  if (tmp_.empty()) return;
  fd_ = Fd();  // Windows removes no file that is still open without sharing
  const std::wstring wide = WinPath(tmp_);
  if (!::DeleteFileW(wide.c_str())) {
    // A read-only temporary file (a mode without owner write) is removed too.
    ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wide.c_str());
  }
}

Status AtomicWriter::Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }

Status AtomicWriter::Commit() {
  Status done;
  if (!::FlushFileBuffers(win::HandleOf(fd_.get()))) done = Unexpected(win::PathError("sync", path_, ::GetLastError()));
  if (::_close(fd_.release()) != 0 && done) done = Unexpected(CrtError("close", path_));
  if (done && !MoveReplacing(tmp_, path_)) done = Unexpected(win::PathError("rename", path_, ::GetLastError()));
  if (done) tmp_.clear();  // nothing left to remove
  return done;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  if (HasNulChar(dir)) return Unexpected(PathError("open", dir, EINVAL));
  std::wstring pattern = WinPath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A drive's root has no "." entry: an empty one lists nothing at all.
    if (code == ERROR_FILE_NOT_FOUND && IsDir(dir)) return names;
    if (EntryExists(dir) && !IsDir(dir)) return Unexpected(PathError("open", dir, ENOTDIR));
    return Unexpected(win::PathError("open", dir, code));
  }
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win::Narrow(name));
  } while (::FindNextFileW(find, &found) || (code = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Unexpected(win::PathError("readdirent", dir, code));
  std::sort(names.begin(), names.end());
  return names;
}

std::string Getwd() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::string();
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return std::string();
  buf.resize(got);
  return win::ToolPath(buf);
}

Result<std::string> HomeDir() {
  // The system's own copy of the variable, in UTF-16: the C runtime's
  // narrow one is in the ANSI code page.
  std::wstring home(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", home.data(), static_cast<DWORD>(home.size()));
    if (n < home.size()) {
      home.resize(n);
      break;
    }
    home.resize(n);
  }
  if (!home.empty()) return CleanPath(win::ToolPath(home));
  PWSTR profile = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile) == S_OK && profile != nullptr) {
    std::string out = CleanPath(win::ToolPath(profile));
    ::CoTaskMemFree(profile);
    if (!out.empty()) return out;
  }
  if (profile != nullptr) ::CoTaskMemFree(profile);
  return Unexpected(NoHomeError());
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return CleanPath(win::ToolPath(L"C:\\Windows\\Temp"));
  return CleanPath(win::ToolPath(std::wstring_view(buf, n)));
}

}  // namespace norvane::sys
