// EndOnExit: ends a child on every way out of a scope, exceptions included.
#pragma once

#include "sys/process.h"

namespace norvane::sys {

// Kills `child` (its group when it has one) when the guard goes out of scope.
// Declared after the thread that waits for the child's end, whose join would
// otherwise wait as long as the child runs, and before the threads that do
// other work: those are stopped and joined first, then the child is ended,
// then the waiting thread is joined.
class EndOnExit {
 public:
  explicit EndOnExit(Child& child) : child_(child) {}
  ~EndOnExit() { child_.Kill(); }
  EndOnExit(const EndOnExit&) = delete;
  EndOnExit& operator=(const EndOnExit&) = delete;

 private:
  Child& child_;
};

}  // namespace norvane::sys
