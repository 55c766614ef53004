/*
 * Tests the guards and CondVar of mutex.h. Each check of whether a lock is held runs on a fresh
 * thread through Free, so the test thread never calls try_lock on a std::mutex it already owns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "service/util/sync/mutex.h"

namespace dravik::service::sync {
namespace {

// Whether another thread can take `mu` now.
bool Free(Mutex& mu) {
  bool taken = false;
  // The probe takes the lock and lets it go at once, so a true result leaves the mutex as it found
  // it; join makes `taken` safe to read afterwards.
  std::thread([&mu, &taken] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  }).join();
  return taken;
}

TEST(MutexLock, HoldsForItsScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(Free(mu));
  }
  EXPECT_TRUE(Free(mu));
}

TEST(MutexLock, AdoptsAHold) {
  Mutex mu;
  if (!mu.try_lock()) {
    ADD_FAILURE() << "a free mutex was not taken";
    return;
  }
  {
    // Nothing locks here: the guard takes over the hold from try_lock above and lets it go when
    // the block ends.
    MutexLock lock(mu, std::adopt_lock);
    EXPECT_FALSE(Free(mu));
  }
  // Let go by the guard.
  EXPECT_TRUE(Free(mu));
}

TEST(UniqueLock, LetsGoAndTakesAgain) {
  Mutex mu;
  UniqueLock lock(mu);
  EXPECT_FALSE(Free(mu));
  lock.unlock();
  EXPECT_TRUE(Free(mu));
  lock.lock();
  EXPECT_FALSE(Free(mu));
}

// What the predicates of the condition-variable tests read.
struct Counter {
  Mutex mu;
  // Because n is guarded, the analysis rejects the predicates below unless each lambda declares
  // that it needs c.mu.
  int n DRAVIK_GUARDED_BY(mu) = 0;
};

TEST(CondVar, WaitsForThePredicate) {
  Counter c;
  CondVar cv;
  // Each increment happens under the lock and is followed by a notify, so the waiter may wake at n
  // of 1 or 2; the predicate sends it back to wait until n is 3.
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      MutexLock lock(c.mu);
      ++c.n;
      cv.notify_all();
    }
  });
  UniqueLock lock(c.mu);
  cv.wait(lock, [&c]() DRAVIK_REQUIRES(c.mu) { return c.n == 3; });
  EXPECT_EQ(c.n, 3);
  lock.unlock();
  producer.join();
}

TEST(CondVar, WaitForReportsTheTimeOut) {
  Counter c;
  CondVar cv;
  UniqueLock lock(c.mu);
  // Nobody sets n: the wait ends by its time-out, with the predicate false.
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(1), [&c]() DRAVIK_REQUIRES(c.mu) { return c.n > 0; }));
}

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  bool shared_taken = false, exclusive_taken = false;
  {
    ReaderLock lock(mu);
    // The second thread may share the reader's hold but cannot take the lock exclusively; under
    // the WriterLock below it cannot even share.
    std::thread([&] {
      if (mu.try_lock_shared()) {
        shared_taken = true;
        mu.unlock_shared();
      }
      if (mu.try_lock()) {
        exclusive_taken = true;
        mu.unlock();
      }
    }).join();
  }
  EXPECT_TRUE(shared_taken);
  EXPECT_FALSE(exclusive_taken);
  {
    WriterLock lock(mu);
    shared_taken = false;
    std::thread([&] {
      if (mu.try_lock_shared()) {
        shared_taken = true;
        mu.unlock_shared();
      }
    }).join();
  }
  EXPECT_FALSE(shared_taken);
}

}  // namespace
}  // namespace dravik::service::sync
