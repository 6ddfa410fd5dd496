/*
 * Checks that waiters on a probe resume once each, in arrival order, and that waiting after the
 * finish does not block.
 */
#include "app/speaking/speak_probe.h"

#include <gtest/gtest.h>

#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;

class SpeakProbeTest : public testing::MainLoopTest {};

TEST_F(SpeakProbeTest, WaitersWakeInOrderOnce) {
  SpeakProbe probe;
  std::vector<int> woken;
  auto waitFor = [&](int n) { return rt::spawn([&probe, &woken, n]() -> rt::Task<void> { co_await probe.wait(); woken.push_back(n); }); };
  auto a = waitFor(1);
  auto b = waitFor(2);
  // Lets both tasks reach their wait before the finish, so that they are really parked.
  runUntilIdle();
  EXPECT_TRUE(woken.empty());
  probe.finish();
  // The second call must add nothing to woken.
  probe.finish();
  runUntilIdle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  EXPECT_TRUE(a.isDone() && b.isDone());
  // A finished probe answers at once.
  auto c = waitFor(3);
  runUntilIdle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace ondrel
