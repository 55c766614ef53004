// Pool: the connections to one node, at most `size` open at once. A caller
// waits up to the pool time-out (or its context's deadline) for a free one;
// idle connections older than the idle time-out are closed when the pool is
// next taken from, and by a sweep every `sweep_every` if that is positive; an
// idle connection that the server has closed is closed when it is next taken.
// Owned by its client; every method is safe from any thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/init/redisdb/internal/conn.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::redisdb::internal {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection on loan; it goes back to its pool when the lease ends, or
  // is closed there when it broke.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Put(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  Pool(std::string addr, Options opts, int size, std::chrono::milliseconds sweep_every = {});
  ~Pool();

  Result<Lease> Get(const Context& ctx);
  // Closes the idle connections now and those on loan when they come back;
  // later Gets fail. An error when it was closed already.
  Result<void> Close();
  PoolStats stats() const;
  const std::string& addr() const { return addr_; }

 private:
  void Put(std::unique_ptr<Conn> conn) DRAVIK_EXCLUDES(mu_);
  // Moves the idle connections past their time-out to `stale`.
  void TakeStale(std::vector<std::unique_ptr<Conn>>& stale) DRAVIK_REQUIRES(mu_);
  void Sweep(std::chrono::milliseconds every);
  std::chrono::steady_clock::time_point Now() const { return opts_.clock.get().Steady(); }

  const std::string addr_;
  const Options opts_;
  const int size_;
  mutable sync::Mutex mu_;
  sync::CondVar freed_;
  std::deque<std::unique_ptr<Conn>> idle_ DRAVIK_GUARDED_BY(mu_);  // oldest first
  int open_ DRAVIK_GUARDED_BY(mu_) = 0;
  int idle_closed_ DRAVIK_GUARDED_BY(mu_) = 0;
  bool closed_ DRAVIK_GUARDED_BY(mu_) = false;
  bool stopping_ DRAVIK_GUARDED_BY(mu_) = false;  // the sweeper ends
  sync::CondVar stop_;
  std::thread sweeper_;
};

}  // namespace dravik::service::redisdb::internal
