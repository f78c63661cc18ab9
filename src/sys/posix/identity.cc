/*
 * Turns a folder path into its device and inode numbers; stat follows symlinks, so aliases match.
 */
#include "sys/identity.h"

#include <sys/stat.h>

namespace norvane::sys {

FolderId FolderIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace norvane::sys
