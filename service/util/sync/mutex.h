// Mutex, SharedMutex and CondVar: std::mutex, std::shared_mutex and
// std::condition_variable with lock annotations (thread_annotations.h), so that
// clang checks what each lock guards; and their guards MutexLock, UniqueLock,
// WriterLock and ReaderLock. Thin inline wrappers: same behaviour, same cost.
// A lock is owned by the object whose members it guards; a guard by the scope
// that made it. Locks and condition variables are for use from any thread; a
// guard stays on the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "service/util/sync/thread_annotations.h"

namespace dravik::service::sync {

class UniqueLock;

// BasicLockable and Lockable, so std::scoped_lock and
// std::condition_variable_any take it too.
class DRAVIK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() DRAVIK_ACQUIRE() { mu_.lock(); }
  void unlock() DRAVIK_RELEASE() { mu_.unlock(); }
  bool try_lock() DRAVIK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For code the analysis cannot follow: tells it the caller holds the lock.
  // Checks nothing at run time.
  void AssertHeld() const DRAVIK_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;  // waits on std::condition_variable, which takes only std::mutex
  std::mutex mu_;
};

// Many readers or one writer.
class DRAVIK_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() DRAVIK_ACQUIRE() { mu_.lock(); }
  void unlock() DRAVIK_RELEASE() { mu_.unlock(); }
  bool try_lock() DRAVIK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() DRAVIK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() DRAVIK_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() DRAVIK_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` for its scope, as std::lock_guard.
class DRAVIK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) DRAVIK_ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  // Takes over a hold the caller has already (after a try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) DRAVIK_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() DRAVIK_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` for its scope unless let go in between, as std::unique_lock;
// CondVar waits with it.
class DRAVIK_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) DRAVIK_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() DRAVIK_RELEASE() = default;  // lets go only if held
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() DRAVIK_ACQUIRE() { lock_.lock(); }
  void unlock() DRAVIK_RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class DRAVIK_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) DRAVIK_ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  ~WriterLock() DRAVIK_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class DRAVIK_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) DRAVIK_ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderLock() DRAVIK_RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable over a UniqueLock; the names are std's. A predicate
// runs with the lock held: a lambda that reads guarded members says so with
// DRAVIK_REQUIRES(mu) after its parameter list.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <class Rep, class Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.lock_, d);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lock.lock_, t);
  }

  // Unchecked: the analysis cannot see that std::condition_variable calls the
  // predicate with the lock held again. The predicate's own annotation says it.
  template <class Pred>
  void wait(UniqueLock& lock, Pred pred) DRAVIK_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d,
                Pred pred) DRAVIK_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, d, std::move(pred));
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& t,
                  Pred pred) DRAVIK_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, t, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace dravik::service::sync
