// Compiled by scripts/check-gates alone, never built, with the flags of the clang pass of
// scripts/test (-DDRAVIK_THREAD_SAFETY=ON). Without GATE_CASE it keeps every lock rule and
// compiles; each GATE_CASE breaks one rule, which the lock analysis must stop as an error.
// The cases also pin the annotations of the sync wrappers: a guard that did not tell the
// analysis what it holds would let its case compile.
#include "service/util/sync/mutex.h"

namespace dravik::gates {

using service::sync::CondVar;
using service::sync::Mutex;
using service::sync::MutexLock;
using service::sync::ReaderLock;
using service::sync::SharedMutex;
using service::sync::UniqueLock;
using service::sync::WriterLock;

class Account {
 public:
  void Deposit(int n) DRAVIK_EXCLUDES(mu_) {
#if GATE_CASE == 1  // a guarded member without its lock
    balance_ += n;
#else
    MutexLock lock(mu_);
    balance_ += n;
#endif
    changed_.notify_all();
  }

  int Balance() DRAVIK_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    int balance = balance_;
    lock.unlock();
#if GATE_CASE == 2  // read after the guard let go
    balance = balance_;
#endif
    return balance;
  }

  void WaitFor(int n) DRAVIK_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
#if GATE_CASE == 3  // a predicate that does not say it runs with the lock held
    changed_.wait(lock, [&] { return balance_ >= n; });
#else
    changed_.wait(lock, [&]() DRAVIK_REQUIRES(mu_) { return balance_ >= n; });
#endif
  }

  void Reset() DRAVIK_EXCLUDES(mu_) {
#if GATE_CASE == 4  // a function that needs the lock, called without it
    ResetLocked();
#else
    MutexLock lock(mu_);
    ResetLocked();
#endif
  }

 private:
  void ResetLocked() DRAVIK_REQUIRES(mu_) { balance_ = 0; }

  Mutex mu_;
  CondVar changed_;
  int balance_ DRAVIK_GUARDED_BY(mu_) = 0;
};

class Setting {
 public:
  int Get() DRAVIK_EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    return value_;
  }

  void Set(int value) DRAVIK_EXCLUDES(mu_) {
#if GATE_CASE == 5  // a write under a shared hold
    ReaderLock lock(mu_);
#else
    WriterLock lock(mu_);
#endif
    value_ = value;
  }

 private:
  SharedMutex mu_;
  int value_ DRAVIK_GUARDED_BY(mu_) = 0;
};

}  // namespace dravik::gates
