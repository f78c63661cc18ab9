// The guard that ends a child on every way out of a scope.
#include <chrono>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "sys/end_on_exit.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "test_platform.h"

namespace norvane::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EndOnExit, AnExceptionAfterTheThreadsStartEndsTheChildAndJoinsThem) {
  auto child = test::SleepProcess(30).OwnGroup().Start();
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
#ifdef _WIN32
  EXPECT_FALSE(seen.ok()) << "ended, not finished";
#else
  EXPECT_EQ(seen.status.error().message(), "signal: terminated");
#endif
}

}  // namespace
}  // namespace norvane::sys
