// The Windows watch: NotifyRouteChange2 reports IPv4 route changes on the
// system's threads, and a thread of ours compares GetTickCount64 (which
// counts the time asleep) with QueryUnbiasedInterruptTime (which does not)
// once a second.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <thread>

#include "base/win_error.h"
#include "clientnet/network_watch.h"

namespace tavro::clientnet {

namespace {

Error WinError(std::string_view what, unsigned long code) {
  return Error::Msg(std::string(what) + ": " + WindowsErrorText(code));
}

// Milliseconds since boot, counting time asleep, are widened to nanoseconds so that SleepDetector
// can subtract the other clock's reading.
std::chrono::nanoseconds WithSleep() { return std::chrono::milliseconds(GetTickCount64()); }

std::chrono::nanoseconds WithoutSleep() {
  ULONGLONG ticks = 0;  // in 100 ns
  QueryUnbiasedInterruptTime(&ticks);
  // The unbiased count leaves out time asleep and runs in 100 ns ticks, so 10,000,000 ticks become
  // 1,000,000,000 ns, which is 1 s.
  return std::chrono::nanoseconds(ticks * 100);
}

class WinNetworkWatch : public NetworkWatch {
 public:
  WinNetworkWatch(NetworkEventSink sink, HANDLE stop) : sink_(std::move(sink)), stop_(stop) {}

  ~WinNetworkWatch() override {
    // Returns once no callback runs any more.
    if (notify_ != nullptr) CancelMibChangeNotify2(notify_);
    // Both callers of the sink have ended before the destructor returns: route callbacks through
    // the cancel above, and the clock thread through this event and the join. stop_ is closed only
    // once no thread waits on it.
    SetEvent(stop_);
    if (clock_.joinable()) clock_.join();
    CloseHandle(stop_);
  }
  WinNetworkWatch(const WinNetworkWatch&) = delete;
  WinNetworkWatch& operator=(const WinNetworkWatch&) = delete;

  // notify_ is reset on failure so that the destructor skips the cancel. The clock thread starts
  // only after registration succeeds, so a failed Start leaves nothing to join.
  Status Start() {
    const DWORD err = NotifyRouteChange2(AF_INET, &WinNetworkWatch::OnRoute, this, FALSE, &notify_);
    if (err != NO_ERROR) {
      notify_ = nullptr;
      return Fail(WinError("network watch: NotifyRouteChange2", err));
    }
    clock_ = std::thread([this] { watchClock(); });
    return {};
  }

 private:
  // This runs on a system thread while the clock thread may also be calling the sink.
  static void WINAPI OnRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification || row == nullptr) return;
    // Only default routes (prefix length 0) count; the table is not checked here.
    if (row->DestinationPrefix.PrefixLength != 0) return;
    static_cast<WinNetworkWatch*>(context)->sink_(NetworkEvent::kRouteChanged);
  }

  void watchClock() {
    SleepDetector sleep;
    sleep.Observe(WithSleep(), WithoutSleep());
    // Any result other than a timeout ends the loop, whether the stop event was set or the wait
    // failed.
    while (WaitForSingleObject(stop_, static_cast<DWORD>(kSleepCheckInterval.count())) == WAIT_TIMEOUT) {
      if (sleep.Observe(WithSleep(), WithoutSleep())) sink_(NetworkEvent::kResumed);
    }
  }

  NetworkEventSink sink_;
  const HANDLE stop_;
  HANDLE notify_ = nullptr;
  std::thread clock_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(NetworkEventSink sink, const std::string& /*resolver_file*/) {
  // The event is manual-reset, so one SetEvent stays signalled for any later wait.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return Fail(WinError("network watch: CreateEvent", GetLastError()));
  auto watch = std::make_unique<WinNetworkWatch>(std::move(sink), stop);
  // On failure the watch is destroyed here, and its destructor still sets and closes stop.
  if (auto st = watch->Start(); !st) return Fail(st.error());
  return std::unique_ptr<NetworkWatch>(std::move(watch));
}

}  // namespace tavro::clientnet
