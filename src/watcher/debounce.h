// Debouncer: the per-path quiet periods of the watcher as plain data. Time is
// passed in by the caller, so the rules can be checked without waiting.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sys/notifier.h"

namespace norvane::watcher {

// One debounced change: the path as the notifier names it, the operations
// of the last notification of its burst and when that notification came
// (the steady clock's time; unset for an event made up by a consumer).
struct Event {
  std::string Path;
  sys::FileOp Op = sys::FileOp::kNone;
  std::chrono::steady_clock::time_point Last{};
};

class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(Clock::duration quiet) : quiet_(quiet) {}

  // Records a notification at `now`: the path's event is due `quiet` later
  // and carries `op`, replacing whatever was pending for that path.
  void Note(const std::string& path, sys::FileOp op, Clock::time_point now);

  // Removes and returns the events that are due at `now`, earliest first.
  std::vector<Event> TakeDue(Clock::time_point now);

  // When the earliest pending event is due; nullopt when nothing is pending.
  std::optional<Clock::time_point> NextDue() const;

  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    sys::FileOp op;
    Clock::time_point due;
  };

  Clock::duration quiet_;
  std::map<std::string, Pending> pending_;
  std::set<std::pair<Clock::time_point, std::string>> by_due_;  // the deadline queue
};

}  // namespace norvane::watcher
