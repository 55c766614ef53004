#include "service/init/mongodb/internal/pool.h"

#include <utility>
#include <vector>

#include "service/init/mongodb/error.h"
#include "service/init/mongodb/internal/monitor.h"

namespace dravik::service::mongodb::internal {

Pool::Pool(UriPtr uri, PoolOptions options) : uri_(std::move(uri)), options_(std::move(options)) {}

Result<std::shared_ptr<Pool>> Pool::New(UriPtr uri, PoolOptions options) {
  if (options.max_size == 0) options.max_size = 1;  // no call could ever run
  ServerCheck check = std::move(options.check);
  std::shared_ptr<Pool> pool(new Pool(std::move(uri), std::move(options)));
  auto first = pool->NewClient();
  if (!first) return first.error();
  {
    sync::MutexLock lock(pool->mu_);  // nobody else sees the pool yet; held for the analysis
    pool->open_ = 1;
    pool->made_ = 1;
    pool->idle_.push_back({{std::move(*first)}, pool->Now()});
  }
  if (pool->options_.heartbeat.count() <= 0) return pool;
  if (!check) {
    auto monitor = Monitor::New(*pool->uri_);
    if (!monitor) return monitor.error();
    check = [m = std::shared_ptr<Monitor>(std::move(*monitor))] { return m->Check(); };
  }
  pool->check_ = std::move(check);
  // `this`, not a shared_ptr: the pool stops the thread before it goes.
  pool->watcher_ = std::thread([raw = pool.get()] { raw->Watch(); });
  return pool;
}

Pool::~Pool() { StopWatching(); }

std::chrono::steady_clock::time_point Pool::Now() const { return options_.clock.get().Steady(); }

Result<ClientPtr> Pool::NewClient() const {
  bson_error_t err;
  ClientPtr client(mongoc_client_new_from_uri_with_error(uri_.get(), &err));
  if (!client) return FromBsonError(err);
  // Version 2: server errors carry the server's own codes, so callers can
  // tell e.g. a duplicate key (11000) from other failures.
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  return client;
}

void Pool::TakeStale(std::vector<ClientPtr>& out) {
  if (options_.max_idle.count() <= 0) return;
  const auto now = Now();
  // The least recently used come first, so the stale ones are a prefix.
  while (!idle_.empty() && now - idle_.front().since > options_.max_idle) {
    out.push_back(std::move(idle_.front().pooled.client));
    idle_.pop_front();
    --open_;
    ++idle_closed_;
  }
}

Result<Pool::Pooled> Pool::Take() {
  std::vector<ClientPtr> stale;  // destroyed outside the lock: destroying may talk to the server
  Pooled pooled;
  {
    sync::UniqueLock lock(mu_);
    freed_.wait(lock, [&]() DRAVIK_REQUIRES(mu_) { return !idle_.empty() || open_ < options_.max_size; });
    TakeStale(stale);
    if (!idle_.empty()) {
      pooled = std::move(idle_.back().pooled);
      idle_.pop_back();
    } else {
      ++open_;  // the place of the client made below
      ++made_;
      pooled.losses = losses_;
    }
  }
  // Stale clients freed places that other calls may be waiting for.
  if (!stale.empty()) freed_.notify_all();
  stale.clear();
  if (pooled.client) return pooled;
  auto made = NewClient();
  if (!made) {
    sync::MutexLock lock(mu_);
    --open_;
    --made_;
    freed_.notify_one();
    return made.error();
  }
  pooled.client = std::move(*made);
  return pooled;
}

void Pool::Give(Pooled pooled) {
  ClientPtr lost;  // destroyed outside the lock
  {
    sync::MutexLock lock(mu_);
    if (pooled.losses == losses_) {
      idle_.push_back({std::move(pooled), Now()});
    } else {
      lost = std::move(pooled.client);
      --open_;
      ++lost_closed_;
    }
  }
  freed_.notify_one();
}

void Pool::Watch() {
  sync::UniqueLock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const bool lost = check_();  // without the lock: it talks to the servers
    lock.lock();
    ++checks_;
    std::vector<ClientPtr> closing;
    if (lost) {
      ++losses_;
      for (auto& idle : idle_) closing.push_back(std::move(idle.pooled.client));
      lost_closed_ += idle_.size();
      open_ -= idle_.size();
      idle_.clear();
    }
    TakeStale(closing);
    if (!closing.empty()) {
      freed_.notify_all();
      lock.unlock();
      closing.clear();  // destroying may talk to the server
      lock.lock();
    }
    // Counted from the end of the round: libmongoc checks again only once
    // its last check is heartbeatFrequencyMS old.
    stop_.wait_for(lock, options_.heartbeat, [this]() DRAVIK_REQUIRES(mu_) { return stopping_; });
  }
}

void Pool::StopWatching() {
  if (!watcher_.joinable()) return;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  watcher_.join();
  check_ = nullptr;  // the monitor's client and its connections
}

Result<> Pool::Run(const std::function<Result<>(mongoc_client_t*)>& fn) {
  sync::ReaderLock lock(close_mu_);
  if (closed_) return errors::Plain(std::string(kClientDisconnected));
  auto pooled = Take();
  if (!pooled) return pooled.error();
  // Given back even when `fn` throws, so the pool never loses a place.
  struct Loan {
    Pool& pool;
    Pooled& pooled;
    ~Loan() { pool.Give(std::move(pooled)); }
  } loan{*this, *pooled};
  return fn(pooled->client.get());
}

Result<> Pool::Close() {
  sync::WriterLock lock(close_mu_);
  if (closed_) return errors::Plain(std::string(kClientDisconnected));
  closed_ = true;
  StopWatching();
  std::deque<Idle> idle;
  {
    sync::MutexLock guard(mu_);
    // No call is in flight, so every client is idle.
    idle.swap(idle_);
    open_ = 0;
  }
  return {};
}

PoolStats Pool::Stats() const {
  sync::MutexLock lock(mu_);
  return {.open = open_,
          .idle = idle_.size(),
          .made = made_,
          .idle_closed = idle_closed_,
          .lost_closed = lost_closed_,
          .checks = checks_};
}

}  // namespace dravik::service::mongodb::internal
