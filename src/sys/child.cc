// The one Child of every platform: moving and destroying it, Wait's loop
// with Kill's deadline, the drain of the pipes, the end of what is left of
// the group and the reaping, over the platform's half (detail::ChildPlatform).
#include <chrono>
#include <thread>

#include "sys/process.h"
#include "sys/process_parts.h"

namespace norvane::sys {

namespace detail {

Output::Output(Finished& finished, const LineSink& on_out, const LineSink& on_err) : finished_(finished) {
  if (on_out) lines_[0].emplace(on_out);
  if (on_err) lines_[1].emplace(on_err);
}

void Output::Take(int stream, const char* data, size_t size) {
  if (size == 0) return;
  if (lines_[stream]) {
    lines_[stream]->Feed(data, size);
  } else {
    (stream == 0 ? finished_.out : finished_.err).append(data, size);
  }
}

void Output::Finish() {
  for (auto& split : lines_) {
    if (split) split->Finish();
  }
}

}  // namespace detail

namespace {

// What is left of the group goes now: asked to end, then ended after the
// grace time, while the exited leader still holds the group's id, so that no
// other group can be hit. The pipes are drained meanwhile.
void EndRestOfGroup(detail::ChildPlatform& p, detail::Output& out) {
  if (!p.GroupAlive()) return;
  if (!p.AskToEnd()) p.End();
  for (bool last : {false, true}) {
    const auto deadline = detail::Clock::now() + detail::kGrace;
    while (detail::Clock::now() < deadline && p.GroupAlive()) {
      p.Drain(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (last || !p.GroupAlive()) break;
    p.End();
  }
  p.Drain(out);
}

}  // namespace

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !state_->done) Kill();
}

ProcessId Child::pid() const { return state_->pid; }

Finished Child::Wait(const LineSink& on_lines, const LineSink& on_err_lines) {
  State& s = *state_;
  detail::ChildPlatform& p = *s.platform;
  std::lock_guard wait_lock(s.wait_mu);
  if (s.done) return *s.done;
  Finished f;
  detail::Output out(f, on_lines, on_err_lines);

  // Until the child exits: both pipes together (a child blocked on a full
  // stderr pipe would otherwise never close its stdout), the exit itself,
  // Kill's wake-up and its deadline.
  while (!p.Exited()) {
    std::optional<detail::Clock::time_point> kill_at;
    {
      std::lock_guard lock(s.mu);
      kill_at = s.kill_at;
    }
    if (kill_at && detail::Clock::now() >= *kill_at) {
      std::lock_guard lock(s.mu);
      if (!s.reaped) p.End();
      s.kill_at.reset();
      continue;
    }
    if (!p.WaitForEvent(kill_at, out)) break;
  }

  p.Drain(out);
  EndRestOfGroup(p, out);
  p.ClosePipes(out);
  out.Finish();
  {
    std::lock_guard lock(s.mu);
    detail::Unregister(s.platform.get());
    p.Reap(f);
    s.reaped = true;
  }
  s.done = f;
  return f;
}

void Child::Kill() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return;
    if (!s.platform->AskToEnd()) {
      s.platform->End();
    } else if (!s.kill_at) {
      s.kill_at = detail::Clock::now() + detail::kGrace;
    }
  }
  s.platform->Wake();
  Wait();
}

}  // namespace norvane::sys
