// Which folder a path names at this moment, and whether standard input is a
// terminal: two small questions to the system that commands ask.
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

// True when standard input is a terminal.
bool StdinIsTerminal();

}  // namespace norvane::sys
