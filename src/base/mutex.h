// Mutex, MutexLock and CondVar: std::mutex with the capability attributes
// that let clang check the members marked GUARDED_BY (libstdc++'s
// std::mutex carries none), a scoped lock for it, and the condition variable
// that waits with that lock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tavro {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// MutexLock holds a Mutex from its construction to the end of its scope. A
// CondVar wait lets go of it and takes it again (lock and unlock are for
// that), so a predicate that reads guarded members is a lambda marked
// REQUIRES(mu_).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

// CondVar waits with a MutexLock, with or without a stop token.
using CondVar = std::condition_variable_any;

}  // namespace tavro
