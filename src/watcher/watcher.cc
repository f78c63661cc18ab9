#include "watcher/watcher.h"

#include <utility>

namespace norvane::watcher {

base::Result<std::unique_ptr<Watcher>> Watcher::New(std::chrono::milliseconds debounce) {
  auto notifier = sys::Notifier::New();
  if (!notifier) return base::Unexpected(notifier.error());
  return std::unique_ptr<Watcher>(new Watcher(std::move(*notifier), debounce));
}

Watcher::Watcher(std::unique_ptr<sys::Notifier> notifier, std::chrono::milliseconds debounce)
    : notifier_(std::move(notifier)), debouncer_(debounce) {
  // Started last, once every member they use exists.
  receiver_ = std::jthread([this](std::stop_token stop) { Receive(stop); });
  deliverer_ = std::jthread([this](std::stop_token stop) { Deliver(stop); });
}

Watcher::~Watcher() {
  (void)Close();
  deliverer_.request_stop();
  if (deliverer_.joinable()) deliverer_.join();
}

base::Status Watcher::Add(const std::string& path) { return notifier_->Add(path); }

base::Status Watcher::Follow(const std::string& path) { return notifier_->Follow(path); }

base::Status Watcher::Close() {
  if (closed_) return {};
  closed_ = true;
  receiver_.request_stop();
  if (receiver_.joinable()) receiver_.join();
  return notifier_->Close();
}

void Watcher::Receive(std::stop_token stop) {
  for (;;) {
    base::Result<sys::NotifyBatch> batch = notifier_->Read(stop);
    if (!batch) {
      // A failing read would fail again at once: pass the error on and end.
      // The error goes in before the failure is raised, so that a consumer
      // woken by Failed finds it.
      errors_.TryPush(batch.error());
      failed_.request_stop();
      break;
    }
    if (!batch->notes.empty()) {
      std::lock_guard lock(mu_);
      const auto now = Debouncer::Clock::now();
      for (const sys::Notification& note : batch->notes) debouncer_.Note(note.path, note.op, now);
    }
    wake_.notify_all();
    if (batch->overflow) errors_.TryPush(base::Error("inotify: event queue overflow; every watched path reported again"));
    if (batch->stopped) break;
  }
  {
    std::lock_guard lock(mu_);
    receiving_ = false;
  }
  wake_.notify_all();
}

void Watcher::Deliver(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<Event> due = debouncer_.TakeDue(Debouncer::Clock::now());
    if (!due.empty()) {
      // Never hold the lock while waiting for room: the receiver keeps
      // recording notifications meanwhile.
      lock.unlock();
      for (Event& event : due) {
        if (!events_.Push(std::move(event), stop)) return;
      }
      lock.lock();
      continue;
    }
    if (!receiving_ && debouncer_.empty()) return;
    if (std::optional<Debouncer::Clock::time_point> next = debouncer_.NextDue()) {
      // A new notification is never due before the earliest pending one, so
      // only the deadline (or the stop) needs to wake this wait.
      wake_.wait_until(lock, stop, *next, [] { return false; });
    } else {
      wake_.wait(lock, stop, [this] { return !debouncer_.empty() || !receiving_; });
    }
    if (stop.stop_requested()) return;
  }
}

}  // namespace norvane::watcher
