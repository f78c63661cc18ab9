/*
 * Joins the names of the flags in a set with '|', in table order, so kRename|kCreate gives
 * "CREATE|RENAME" and kNone gives an empty string.
 */
#include "sys/notifier.h"

#include <utility>

namespace norvane::sys {

std::string FileOpString(FileOp set) {
  static constexpr std::pair<FileOp, const char*> kNames[] = {
      {FileOp::kCreate, "CREATE"}, {FileOp::kWrite, "WRITE"}, {FileOp::kRemove, "REMOVE"},
      {FileOp::kRename, "RENAME"}, {FileOp::kChmod, "CHMOD"},
  };
  std::string text;
  for (const auto& [flag, name] : kNames) {
    if (!Has(set, flag)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

}  // namespace norvane::sys
