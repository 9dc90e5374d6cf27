// The data path of a connection: the outbound pump (device -> session),
// the inbound pump (session -> device) and the keepalive task, and what
// carries their ends to the session task.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/mutex.h"
#include "client/engine.h"
#include "client/session.h"
#include "clienttun/device.h"

namespace tavro::client {

// EndQueue carries the ends of the pumps and the keepalive task to the
// session task. It has room for one error per task, so none of them ever
// waits when it reports its end, even after nobody listens any more.
class EndQueue {
 public:
  void Put(Error err) {
    MutexLock lock(mu_);
    if (count_ < errs_.size()) errs_[count_++] = std::move(err);
    cv_.notify_all();
  }

  // Wait returns the first error to arrive, or nullopt when stop was
  // requested or `pending` (network events) became non-zero before any did.
  std::optional<Error> Wait(std::stop_token stop, const std::atomic<unsigned>& pending) {
    MutexLock lock(mu_);
    cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return count_ > 0 || pending.load() != 0; });
    if (count_ == 0) return std::nullopt;
    return errs_[0];
  }

  // Wake makes Wait look at `pending` again; call it after setting it.
  void Wake() {
    MutexLock lock(mu_);
    cv_.notify_all();
  }

  // First returns the first error to arrive without waiting.
  std::optional<Error> First() {
    MutexLock lock(mu_);
    if (count_ == 0) return std::nullopt;
    return errs_[0];
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::array<Error, 3> errs_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
};

// LiveSession is one session of a connection and the ends of the tasks
// that use it.
struct LiveSession {
  std::unique_ptr<Session> session;
  EndQueue ends;
};

// SessionSlot hands the connection's current session to the outbound pump,
// which outlives the sessions; empty between two sessions.
class SessionSlot {
 public:
  std::shared_ptr<LiveSession> Get() {
    MutexLock lock(mu_);
    return live_;
  }
  void Set(std::shared_ptr<LiveSession> live) {
    MutexLock lock(mu_);
    live_ = std::move(live);
  }

 private:
  Mutex mu_;
  std::shared_ptr<LiveSession> live_ GUARDED_BY(mu_);
};

// outboundPump moves packets from the device to the current session until
// the device fails or is closed, a batch at a time: the device hands over
// what it holds, and the session seals the whole batch in one turn. The
// packets go to the session straight from the device's buffers. A session's
// write error is that session's end; packets read while there is no live
// session are dropped, as a link that is down drops them. The device's
// error goes to `device_end` and to the current session's ends.
void outboundPump(clienttun::Device& device, SessionSlot& slot, bool flush_early, TrafficCounters& traffic,
                  EndQueue& device_end);

// inboundPump moves packets from the session to the device until either
// fails or the server closes the session; the device's error also goes to
// `device_end`. It waits for one record, takes
// every further record that has already arrived (up to a batch), and hands
// their packets to the device in one go, so that the device can merge the
// segments of a TCP flow. The record buffers are reused.
void inboundPump(Session& session, clienttun::Device& device, TrafficCounters& traffic, EndQueue& ends,
                 EndQueue& device_end);

// keepaliveTask writes a keepalive record every interval until stop. A
// keepalive that cannot be written means the connection is broken: that
// ends the session. (The server need not send keepalives, so silence from
// it proves nothing; what the server leaves unacknowledged fails the
// socket, see SetUnackedLimit.)
void keepaliveTask(std::stop_token stop, Session& session, std::chrono::milliseconds interval, EndQueue& ends);

}  // namespace tavro::client
