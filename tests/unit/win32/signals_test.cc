#include "sys/signals.h"

#include <windows.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "child_helper.h"
#include "sys/process.h"
#include "sys/win32/console_events.h"

namespace norvane::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Wine delivers no real console events to a test, so the handler is called
// the way the system would call it, on a thread of its own.
BOOL Deliver(DWORD event) {
  BOOL taken = FALSE;
  std::thread([&] { taken = win::TakeConsoleEvent(event); }).join();
  return taken;
}

TEST(WinSignals, EventsWithoutForwardingAreLeftToTheSystem) {
  EXPECT_FALSE(win::TakeConsoleEvent(CTRL_C_EVENT));
  EXPECT_EQ(InterruptSignal(), 0);
  EXPECT_FALSE(InterruptToken().stop_requested());
}

TEST(WinSignals, EventsAreRecordedAsTheirSignals) {
  struct Case {
    DWORD event;
    int signal;
  } cases[] = {{CTRL_C_EVENT, 2}, {CTRL_BREAK_EVENT, 15}};
  for (const Case& c : cases) {
    InterruptForwarding forwarding;
    std::stop_token token = InterruptToken();
    EXPECT_FALSE(token.stop_requested());
    ASSERT_TRUE(Deliver(c.event));
    EXPECT_EQ(InterruptSignal(), c.signal);
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(WaitForInterrupt(std::stop_token()));
    // A second event keeps the first signal.
    ASSERT_TRUE(Deliver(CTRL_BREAK_EVENT + CTRL_C_EVENT - c.event));
    EXPECT_EQ(InterruptSignal(), c.signal);
    // No child starts once interrupted.
    auto child = Process(test::SelfPath()).Args(test::ChildArgs("exit", {"0"})).Start();
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), "interrupted");
  }
  EXPECT_EQ(InterruptSignal(), 0);
  EXPECT_FALSE(InterruptToken().stop_requested());
}

TEST(WinSignals, CtrlCEndsTheRunningChildrenWithinTheGraceTimes) {
  InterruptForwarding forwarding;
  auto own = Process(test::SelfPath()).Args(test::ChildArgs("sleep", {"60000"})).OwnGroup().Start();
  auto shared = Process(test::SelfPath()).Args(test::ChildArgs("sleep", {"60000"})).Start();
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(shared.has_value());
  const auto start = Clock::now();
  ASSERT_TRUE(Deliver(CTRL_C_EVENT));
  Finished a = own->Wait();
  Finished b = shared->Wait();
  // ctrl+break to the group, then the harder steps 2 s apart: at most about 4 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(7));
  EXPECT_FALSE(a.ok());
  EXPECT_FALSE(b.ok());
  EXPECT_NE(a.signal, 0);
  EXPECT_EQ(b.signal, 9);
}

TEST(WinSignals, ClosingConsoleIsHeldUntilTheForwardingEnds) {
  auto forwarding = std::make_unique<InterruptForwarding>();
  BOOL taken = FALSE;
  std::thread handler([&] { taken = win::TakeConsoleEvent(CTRL_CLOSE_EVENT); });
  EXPECT_TRUE(WaitForInterrupt(std::stop_token()));
  EXPECT_EQ(InterruptSignal(), 15);
  const auto start = Clock::now();
  forwarding.reset();
  handler.join();
  EXPECT_TRUE(taken);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace norvane::sys
