#include "service/init/redisdb/internal/pool.h"

#include <algorithm>
#include <vector>

#include "service/init/redisdb/internal/failure.h"

namespace dravik::service::redisdb::internal {
namespace {

// "redis: connection pool timeout"
constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";

}  // namespace

Pool::Pool(std::string addr, Options opts, int size, std::chrono::milliseconds sweep_every)
    : addr_(std::move(addr)), opts_(std::move(opts)), size_(size) {
  if (sweep_every.count() > 0) sweeper_ = std::thread([this, sweep_every] { Sweep(sweep_every); });
}

Pool::~Pool() {
  if (!sweeper_.joinable()) return;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  sweeper_.join();
}

void Pool::TakeStale(std::vector<std::unique_ptr<Conn>>& stale) {
  const auto now = Now();
  const size_t before = stale.size();
  while (!idle_.empty() && now - idle_.front()->last_used >= opts_.idle_timeout) {
    stale.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
    ++idle_closed_;
  }
  if (stale.size() != before) freed_.notify_all();
}

void Pool::Sweep(std::chrono::milliseconds every) {
  sync::UniqueLock lock(mu_);
  while (!stopping_ && !closed_) {
    if (stop_.wait_for(lock, every, [this]() DRAVIK_REQUIRES(mu_) { return stopping_ || closed_; })) break;
    std::vector<std::unique_ptr<Conn>> stale;
    TakeStale(stale);
    lock.unlock();
    stale.clear();  // closed without the lock
    lock.lock();
  }
}

Result<Pool::Lease> Pool::Get(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto wait_until = Clock::now() + opts_.pool_timeout;
  const auto deadline = ctx.Deadline();
  if (deadline && *deadline < wait_until) wait_until = *deadline;

  std::vector<std::unique_ptr<Conn>> stale;  // closed after the lock is let go
  sync::UniqueLock lock(mu_);
  for (;;) {
    if (closed_) return ClosedError();
    if (auto err = ctx.Err()) return *err;
    TakeStale(stale);
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());  // the most recently used: warmest
      idle_.pop_back();
      // After a restart every idle connection is dead, and each would fail one attempt of
      // the call (4 by default): one that the server closed is dropped here instead.
      if (conn->PeerClosed()) {
        stale.push_back(std::move(conn));
        --open_;
        continue;
      }
      lock.unlock();
      stale.clear();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < size_) {
      ++open_;  // the slot is ours while we dial outside the lock
      lock.unlock();
      stale.clear();
      auto conn = Conn::Dial(addr_, opts_, deadline);
      if (!conn) {
        sync::MutexLock relock(mu_);
        --open_;
        freed_.notify_one();
        return conn.error();
      }
      return Lease(shared_from_this(), std::move(*conn));
    }
    // Woken by a returned connection, or every 50 ms to notice a cancelled context.
    freed_.wait_until(lock, std::min(wait_until, Clock::now() + std::chrono::milliseconds(50)));
    if (Clock::now() >= wait_until) {
      if (auto err = ctx.Err()) return *err;
      return MakeFailure(FailureKind::kPoolTimeout, std::string(kPoolTimeout));
    }
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  sync::UniqueLock lock(mu_);
  if (closed_ || conn->Broken()) {
    --open_;
    freed_.notify_one();
    lock.unlock();
    conn.reset();
    return;
  }
  conn->last_used = Now();
  idle_.push_back(std::move(conn));
  freed_.notify_one();
}

Result<void> Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    sync::MutexLock lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    freed_.notify_all();
  }
  stop_.notify_all();
  return {};
}

PoolStats Pool::stats() const {
  sync::MutexLock lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), idle_closed_};
}

}  // namespace dravik::service::redisdb::internal
