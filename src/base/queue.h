// BoundedQueue: a blocking first-in first-out queue with a fixed capacity for
// handing values between threads, with any number of producers and consumers.
// Every wait can be ended early through a std::stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace norvane::base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts `value` at the back, waiting for room. Returns false, dropping the
  // value, when `stop` is raised before there is room.
  bool Push(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Puts `value` at the back when there is room now; returns false otherwise.
  bool TryPush(T value) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Takes the front value, waiting for one; nullopt when `stop` is raised first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return TakeFront(lock);
  }

  // Like Pop, but also gives up with nullopt once `timeout` has passed.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return TakeFront(lock);
  }

  // Takes the front value when there is one now.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeFront(lock);
  }

  // The number of values queued at this moment.
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t capacity() const { return capacity_; }

 private:
  T TakeFront(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  // One condition for both directions: waiters re-check their own predicate.
  std::condition_variable_any changed_;
  std::deque<T> items_;
};

}  // namespace norvane::base
