// CloseGate: how a device is closed while other threads are inside its
// calls. Every call that touches the device's handles enters the gate first
// and leaves it when done; Close shuts the gate, wakes a call that is
// waiting for packets, and waits until every call has left, so that the
// handles are released with nobody using them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/mutex.h"

namespace tavro::clienttun {

// CloseGate may be used from any number of threads. The lock is held only to
// count calls in and out, never while a call runs.
class CloseGate {
 public:
  // Enter counts a running call. Returns false once Close has begun: the
  // call must then leave the device alone and not call Leave.
  bool Enter() {
    MutexLock lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }

  // Leave ends a call that Enter let in.
  void Leave() {
    MutexLock lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  }

  // Close shuts the gate, calls wake() to rouse a call that waits for
  // packets (once, with the gate's lock held), and returns true when every
  // entered call has left; the caller then releases the device. Returns
  // false at once, without calling wake, when the gate was closed before.
  template <class Wake>
  bool Close(Wake wake) {
    MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    wake();
    idle_.wait(lock, [&]() REQUIRES(mu_) { return active_ == 0; });
    return true;
  }

 private:
  Mutex mu_;
  CondVar idle_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavro::clienttun
