#include "clienttun/close_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::clienttun {
namespace {

// A call waiting for packets inside the gate is woken by Close, which
// returns only after that call has left; then the gate stays shut.
TEST(CloseGateTest, CloseWakesTheCallInsideAndWaitsUntilItLeaves) {
  CloseGate gate;
  std::atomic<bool> woken{false};
  std::atomic<bool> left{false};
  ASSERT_TRUE(gate.Enter());
  std::thread call([&] {
    while (!woken.load()) std::this_thread::yield();
    // Still busy for a while after the wake: a Close that did not wait
    // would return in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = true;
    gate.Leave();
  });
  int wakes = 0;
  EXPECT_TRUE(gate.Close([&] {
    ++wakes;
    woken = true;
  }));
  EXPECT_TRUE(left.load());
  call.join();

  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(gate.Close([&] { ++wakes; }));
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace tavro::clienttun
