// The interrupt source that waits share, and the guard that ends a child on
// every way out of a scope.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "sys/end_on_exit.h"
#include "sys/process.h"
#include "sys/signals.h"

namespace norvane::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Signals, WaitsAndTokensWakeOnTheInterruption) {
  {
    InterruptForwarding forwarding;
    std::stop_token token = InterruptToken();
    EXPECT_FALSE(token.stop_requested());
    EXPECT_FALSE(Interrupted());
    std::stop_source own;
    own.request_stop();
    EXPECT_FALSE(WaitForInterrupt(own.get_token())) << "its own stop ends the wait too";

    auto waited = std::async(std::launch::async, [] { return WaitForInterrupt({}); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    ::kill(::getpid(), SIGTERM);  // taken by the forwarding
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(Interrupted());
    EXPECT_TRUE(InterruptToken().stop_requested());
    EXPECT_TRUE(WaitForInterrupt({})) << "returns at once once interrupted";
  }
  // The forwarding's end ends the interruption: a fresh token.
  EXPECT_FALSE(Interrupted());
  EXPECT_FALSE(InterruptToken().stop_requested());
}

TEST(EndOnExit, AnExceptionAfterTheThreadsStartEndsTheChildAndJoinsThem) {
  auto child = Process("sleep").Arg("30").OwnGroup().Start();
  ASSERT_TRUE(child);
  const auto start = Clock::now();
  Finished seen;
  EXPECT_THROW(
      {
        // Declared as dev mode declares them: the reader returns only once
        // the child has ended, the task only on its own stop.
        std::jthread reader([&] { seen = child->Wait(); });
        EndOnExit end(*child);
        std::jthread task([](std::stop_token stop) { (void)WaitForInterrupt(stop); });
        throw std::runtime_error("failed after the threads started");
      },
      std::runtime_error);
  EXPECT_LT(Clock::now() - start, 10s) << "only a hang takes this long";
  EXPECT_EQ(seen.status.error().message(), "signal: terminated");
}

}  // namespace
}  // namespace norvane::sys
