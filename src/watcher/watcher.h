// Watcher: turns the bursty notifications of the file-change notifier into
// one Event per path and quiet period. Editors and build tools touch a file
// several times per save; consumers react once per save.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/queue.h"
#include "sys/notifier.h"
#include "watcher/debounce.h"

namespace norvane::watcher {

class Watcher {
 public:
  static constexpr size_t kEventCapacity = 100;
  static constexpr size_t kErrorCapacity = 10;

  // A new watcher that watches nothing yet and delivers each path's event
  // `debounce` after that path's last notification. Fails with the
  // notifier's error when the notifier cannot be created.
  static base::Result<std::unique_ptr<Watcher>> New(std::chrono::milliseconds debounce);

  // Closes the watcher if Close was not called; events still pending are dropped.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches a file, or the direct entries of a folder; returns the
  // notifier's error unchanged. Paths may be added at any time.
  base::Status Add(const std::string& path);

  // Watches the file `path` through its folder, passing on only the events
  // for its name: unlike Add, this survives saves that rename a new file over
  // the old one. Returns the notifier's error for the folder.
  base::Status Follow(const std::string& path);

  // Stops receiving notifications and closes the notifier; returns its close
  // result. Notifications queued before the call are still taken in, and
  // events pending at that moment are still delivered when due. Neither
  // queue is closed: consumers stop on a signal of their own.
  base::Status Close();

  // Debounced events, at most kEventCapacity waiting.
  base::BoundedQueue<Event>& Events() { return events_; }
  // Notifier errors, at most kErrorCapacity waiting; newer ones are dropped
  // while it is full, so that a consumer that never reads them stalls nothing.
  base::BoundedQueue<base::Error>& Errors() { return errors_; }

  // Raised once reading the notifier failed: the watcher has stopped taking
  // notifications for good and the error is in Errors. A consumer that is to
  // keep watching makes a new watcher and adds its paths to it again.
  std::stop_token Failed() const { return failed_.get_token(); }

 private:
  Watcher(std::unique_ptr<sys::Notifier> notifier, std::chrono::milliseconds debounce);
  void Receive(std::stop_token stop);
  void Deliver(std::stop_token stop);

  std::unique_ptr<sys::Notifier> notifier_;
  base::BoundedQueue<Event> events_{kEventCapacity};
  base::BoundedQueue<base::Error> errors_{kErrorCapacity};
  std::stop_source failed_;

  std::mutex mu_;                     // guards debouncer_ and receiving_
  std::condition_variable_any wake_;  // a first pending path, or the receiver ended
  Debouncer debouncer_;
  bool receiving_ = true;
  bool closed_ = false;  // touched by Close and the destructor only

  // The receiver reads the notifier and records notifications; the deliverer
  // waits for the earliest due path and puts its event into Events. Two
  // threads rather than one, because a full Events must not stop the reading.
  std::jthread receiver_;
  std::jthread deliverer_;
};

}  // namespace norvane::watcher
