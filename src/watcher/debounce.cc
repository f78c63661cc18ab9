#include "watcher/debounce.h"

namespace norvane::watcher {

void Debouncer::Note(const std::string& path, sys::FileOp op, Clock::time_point now) {
  Clock::time_point due = now + quiet_;
  auto [it, added] = pending_.try_emplace(path, Pending{op, due});
  if (!added) {
    // The old deadline is part of the set's key, so this must run before the entry is overwritten.
    by_due_.erase({it->second.due, path});
    it->second = Pending{op, due};
  }
  by_due_.emplace(due, path);
}

std::vector<Event> Debouncer::TakeDue(Clock::time_point now) {
  std::vector<Event> due;
  while (!by_due_.empty() && by_due_.begin()->first <= now) {
    auto first = by_due_.begin();
    auto it = pending_.find(first->second);
    due.push_back(Event{.Path = first->second, .Op = it->second.op, .Last = first->first - quiet_});
    pending_.erase(it);
    by_due_.erase(first);
  }
  return due;
}

std::optional<Debouncer::Clock::time_point> Debouncer::NextDue() const {
  if (by_due_.empty()) return std::nullopt;
  return by_due_.begin()->first;
}

}  // namespace norvane::watcher
