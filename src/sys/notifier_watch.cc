#include "sys/notifier_watch.h"

#include "sys/fs.h"

namespace norvane::sys {

void NotifierWatch::Route(std::string_view name, FileOp op, std::vector<Notification>& notes) const {
  if (op == FileOp::kNone) return;
  if (name.empty()) {
    // The watched file or folder itself; a followed file's folder is not
    // itself of interest.
    if (all) notes.push_back({path, op});
  } else if (auto named = names.find(std::string(name)); named != names.end()) {
    notes.push_back({named->second, op});
  } else if (all) {
    notes.push_back({JoinPath(path, name), op});
  }
}

void NotifierWatch::ReportAll(std::vector<Notification>& notes) const {
  if (all) notes.push_back({path, FileOp::kWrite});
  for (const auto& [name, followed] : names) notes.push_back({followed, FileOp::kWrite});
}

}  // namespace norvane::sys
