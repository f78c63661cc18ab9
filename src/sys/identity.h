// Which folder a path names at this moment: a small question to the system
// that dev asks to notice dist/ removed and made again.
#pragma once

#include <cstdint>
#include <string>

namespace norvane::sys {

// The identity of a folder: its device and inode numbers.
struct FolderId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// The folder `path` names now; {0, 0} when it names none (missing, or not a
// folder). A folder removed and made again under the same name differs.
FolderId FolderIdentity(const std::string& path);

}  // namespace norvane::sys
