#include "sys/identity.h"

#include <windows.h>

#include "sys/win32/win.h"

namespace norvane::sys {

FolderId FolderIdentity(const std::string& path) {
  // The volume's serial number and the file index together name one folder;
  // a folder made again under the same name gets a new index.
  win::Handle h(::CreateFileW(win::WinPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {};
  }
  return {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace norvane::sys
