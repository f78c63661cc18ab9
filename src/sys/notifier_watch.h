// One watch of a Notifier, as both platforms keep it: the path it reports
// under and which of its entries are of interest. Shared by the platforms'
// notifiers, which differ only in how they learn of a change.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/notifier.h"

namespace norvane::sys {

// A watched file or folder, or the folder of followed files.
struct NotifierWatch {
  std::string path;                          // as given to Add, or the folder of a followed file
  bool all = false;                          // Add: every notification is reported
  std::map<std::string, std::string> names;  // Follow: entry name -> path to report

  // Adds what a change `op` to the entry `name` of this watch ("" for the
  // watched path itself) means to the reader, if anything, to `notes`.
  void Route(std::string_view name, FileOp op, std::vector<Notification>& notes) const;

  // Adds a kWrite notification for every path this watch reports, for a
  // reader that must look at everything again after lost notifications.
  void ReportAll(std::vector<Notification>& notes) const;
};

}  // namespace norvane::sys
