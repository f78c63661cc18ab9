// The C++ library's waiting primitives that the watcher and dev's tasks
// stand on, driven hard enough to show a lost wake-up: g++ 12's
// std::binary_semaphore on its atomic waiting (the default without futexes)
// hung here within a few thousand rounds under Wine; on sem_t it never does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread of its own and says whether it ended within
// `limit`. A hung thread is left behind (its state is shared, never freed
// under it), so that a lost wake-up fails the case instead of hanging it.
template <typename Work>
bool EndsWithin(std::chrono::seconds limit, Work work) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done, work = std::move(work)]() mutable {
    work();
    std::lock_guard lock(done->mu);
    done->ended = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mu);
  return done->cv.wait_for(lock, limit, [&] { return done->ended; });
}

TEST(WinSemaphore, PingPongLosesNoWakeUp) {
  struct Pair {
    std::binary_semaphore ping{0};
    std::binary_semaphore pong{0};
  };
  constexpr int kRounds = 20000;
  auto pair = std::make_shared<Pair>();
  EXPECT_TRUE(EndsWithin(60s, [pair] {
    std::thread other([pair] {
      for (int i = 0; i < kRounds; ++i) {
        pair->ping.acquire();
        pair->pong.release();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      pair->ping.release();
      pair->pong.acquire();
    }
    other.join();
  })) << "a release was lost: one side waits for ever";
}

// Raises stop sources handed to it, on a thread of its own that lives for a
// whole case: a thread per round would cost more than the rounds under Wine.
// The hand-over is a mutex and condition variable, never a semaphore.
class Stopper {
 public:
  Stopper() : thread_([this] { Loop(); }) {}
  ~Stopper() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Has `source` raised on the stopper's thread; returns at once.
  void Stop(std::stop_source& source) {
    {
      std::lock_guard lock(mu_);
      next_ = &source;
      done_ = false;
    }
    cv_.notify_all();
  }

  // Waits until the last Stop has been carried out.
  void WaitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return ending_ || next_ != nullptr; });
      if (next_ == nullptr) return;
      std::stop_source* source = std::exchange(next_, nullptr);
      lock.unlock();
      source->request_stop();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::stop_source* next_ = nullptr;
  bool done_ = true;
  bool ending_ = false;
  std::thread thread_;
};

// The watcher's Read: a stop callback registered around a wait, destroyed
// on its own thread while the stopping thread is still running it (the
// destructor then waits on the callback's semaphore).
TEST(WinSemaphore, StopCallbackEndsWhileItsCallbackRuns) {
  constexpr int kRounds = 5000;
  EXPECT_TRUE(EndsWithin(60s, [] {
    Stopper stopper;
    for (int i = 0; i < kRounds; ++i) {
      std::stop_source source;
      std::atomic<bool> started{false};
      {
        std::stop_callback wake(source.get_token(), [&] {
          started.store(true);
          std::this_thread::yield();
        });
        stopper.Stop(source);
        while (!started.load()) std::this_thread::yield();
      }
      stopper.WaitDone();
    }
  })) << "a stop callback's destructor waited for ever";
}

// condition_variable_any's wait on a stop token registers such a callback
// too; a stop during the wait ends it.
TEST(WinSemaphore, ConditionWaitEndsOnStop) {
  constexpr int kRounds = 2000;
  EXPECT_TRUE(EndsWithin(60s, [] {
    Stopper stopper;
    for (int i = 0; i < kRounds; ++i) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::stop_source source;
      std::unique_lock lock(mu);
      stopper.Stop(source);
      EXPECT_FALSE(cv.wait(lock, source.get_token(), [] { return false; }));
      lock.unlock();
      stopper.WaitDone();
    }
  })) << "a wait on a stop token was not ended by the stop";
}

}  // namespace
