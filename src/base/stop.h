// Waiting on a std::stop_token: the tasks' stop requests double as their
// wake-up, with or without a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tavro {

// WaitForStop blocks until a stop is requested on `stop`.
inline void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

// WaitForStopUntil blocks until a stop is requested or `deadline` passes,
// and reports whether the stop was requested.
template <class Clock, class Duration>
bool WaitForStopUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

// WaitForStopFor is WaitForStopUntil with a time limit from now.
template <class Rep, class Period>
bool WaitForStopFor(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, timeout, [] { return false; });
  return stop.stop_requested();
}

}  // namespace tavro
