/*
 * Keeps the last gap between the two clocks, and reports a resume only when that gap has grown by
 * more than the threshold since the previous pair.
 */
#include "clientnet/network_watch.h"

namespace tavro::clientnet {

bool SleepDetector::Observe(std::chrono::nanoseconds with_sleep, std::chrono::nanoseconds without_sleep) {
  const std::chrono::nanoseconds asleep = with_sleep - without_sleep;
  const bool slept = primed_ && asleep - asleep_ > threshold_;
  asleep_ = asleep;
  primed_ = true;
  return slept;
}

}  // namespace tavro::clientnet
