#include "base/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace norvane::base {
namespace {

TEST(BoundedQueue, WaitsForRoomAndGivesUpOnStop) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "full";

  std::stop_source stop;
  std::jthread producer([&] { EXPECT_FALSE(q.Push(4, stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  producer.join();
  EXPECT_EQ(q.size(), 2u);

  std::jthread waiting([&] { EXPECT_TRUE(q.Push(5)); });
  EXPECT_EQ(q.Pop(), 1);
  waiting.join();
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_FALSE(q.TryPop());
  EXPECT_FALSE(q.PopFor(std::chrono::milliseconds(20)));

  std::stop_source stop_pop;
  std::jthread consumer([&] { EXPECT_FALSE(q.Pop(stop_pop.get_token())); });
  stop_pop.request_stop();
}

}  // namespace
}  // namespace norvane::base
