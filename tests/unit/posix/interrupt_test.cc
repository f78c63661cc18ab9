// Interruption cases that only a POSIX system can hold: a signal sent to the
// test process itself.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "sys/signals.h"

namespace norvane::sys {
namespace {

using namespace std::chrono_literals;

TEST(Signals, WaitsAndTokensWakeOnTheInterruption) {
  {
    InterruptForwarding forwarding;
    std::stop_token token = InterruptToken();
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(InterruptSignal(), 0);
    std::stop_source own;
    own.request_stop();
    EXPECT_FALSE(WaitForInterrupt(own.get_token())) << "its own stop ends the wait too";

    auto waited = std::async(std::launch::async, [] { return WaitForInterrupt({}); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    ::kill(::getpid(), SIGTERM);  // taken by the forwarding
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_EQ(InterruptSignal(), SIGTERM);
    EXPECT_TRUE(InterruptToken().stop_requested());
    EXPECT_TRUE(WaitForInterrupt({})) << "returns at once once interrupted";
  }
  // The forwarding's end ends the interruption: a fresh token.
  EXPECT_EQ(InterruptSignal(), 0);
  EXPECT_FALSE(InterruptToken().stop_requested());
}

}  // namespace
}  // namespace norvane::sys
