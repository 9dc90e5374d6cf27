#include "clientnet/network_watch.h"

#include <gtest/gtest.h>

namespace tavro::clientnet {
namespace {

using namespace std::chrono_literals;

// Only a growth of the gap between the clocks is a resume; the gap that
// the clocks have from the start is not.
TEST(SleepDetectorTest, ResumeIsTheGapBetweenTheClocksGrowing) {
  struct Step {
    std::chrono::nanoseconds with_sleep, without_sleep;
    bool slept;
  };
  const Step steps[] = {
      {100s, 40s, false},   // the first pair sets the base: 60 s asleep before
      {101s, 41s, false},   // a second passes awake
      {102500ms, 42s, false},  // 0.5 s of drift or a short suspend
      {130s, 43s, true},    // 27 s asleep
      {131s, 44s, false},
  };
  SleepDetector d;
  for (const Step& s : steps) EXPECT_EQ(d.Observe(s.with_sleep, s.without_sleep), s.slept) << s.with_sleep.count();
}

}  // namespace
}  // namespace tavro::clientnet
