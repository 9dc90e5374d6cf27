// NetworkWatch: tells a live tunnel that the machine woke from sleep or that
// the host's default IPv4 route changed, so that it can follow the new
// gateway and dial again at once instead of waiting for TCP to notice; and,
// on Linux, that the resolver file was written, so that the DNS lock can be
// renewed.
//
// Each OS has its own source of route changes (a routing netlink socket on
// Linux, NotifyRouteChange2 on Windows). A resume is noticed the same way on
// both: a clock that counts the time asleep runs ahead of one that does not.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::clientnet {

// NetworkEvent is what a watch reports; the values are bits, so that
// pending events can be kept in one mask.
enum class NetworkEvent : unsigned {
  kResumed = 1,       // the machine was asleep
  kRouteChanged = 2,  // a default IPv4 route of the main table was added, changed or removed
  kResolverChanged = 4,  // the resolver file was written or replaced (Linux)
};

// NetworkEventSink receives the events on the watch's own thread; it must
// not block for long and must not destroy the watch.
using NetworkEventSink = std::function<void(NetworkEvent)>;

// A NetworkWatch reports events to its sink until it is destroyed; the
// destructor returns after the last call to the sink has.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// WatchNetwork starts this OS's watch. The route source belongs to the
// network namespace (Linux) of the calling thread. Fails when the OS gives
// no route notices; the caller then goes on without.
//
// On Linux it also reports writes to `resolver_file`, in place or by a new
// file put in its place: a DHCP client renewing its lease or a network
// manager rewrites it without any route change. Windows ignores the path:
// its DNS lock is a static setting of each interface, which no lease
// changes, and a new interface comes with a route change.
Result<std::unique_ptr<NetworkWatch>> WatchNetwork(NetworkEventSink sink,
                                                   const std::string& resolver_file = "/etc/resolv.conf");

// NetworkWatcher starts a watch; WatchNetwork by default.
using NetworkWatcher = std::function<Result<std::unique_ptr<NetworkWatch>>(NetworkEventSink)>;

// kSleepCheckInterval is how often a watch compares its two clocks.
inline constexpr std::chrono::milliseconds kSleepCheckInterval{1000};

// SleepDetector notices a resume from two clock readings taken together:
// one clock that counts the time the machine was asleep and one that does
// not. Their difference grows only while asleep; a growth of more than
// `threshold` since the last reading is a resume.
class SleepDetector {
 public:
  explicit SleepDetector(std::chrono::nanoseconds threshold = std::chrono::seconds(2)) : threshold_(threshold) {}

  // Observe takes one pair of readings and tells whether the machine slept
  // since the previous pair. The first pair only sets the base.
  bool Observe(std::chrono::nanoseconds with_sleep, std::chrono::nanoseconds without_sleep);

 private:
  const std::chrono::nanoseconds threshold_;
  std::chrono::nanoseconds asleep_{0};
  bool primed_ = false;
};

}  // namespace tavro::clientnet
