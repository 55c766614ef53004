#include "service/init/mongodb/internal/pool.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "service/init/mongodb/error.h"
#include "service/logger/logger.h"

namespace dravik::service::mongodb::internal {
namespace {

using WaitClock = Context::Clock;

constexpr std::string_view kWaitQueueTimeout =
    "mongo: waited waitQueueTimeoutMS (%d ms) for a free client: all in use (maxPoolSize %d)";
constexpr std::string_view kSessionsNotEnded =
    "mongo close: %s (checked in %d ms); sessions not ended, clients closed: %d";
// A waiting call looks at its context this often, to notice a cancellation.
constexpr std::chrono::milliseconds kContextPoll{50};

std::chrono::milliseconds WaitQueueTimeoutOf(const mongoc_uri_t& uri) {
  // libmongoc's pool (mongoc_client_pool_pop) bounds the wait only when the
  // option is positive; absent, 0 or negative: it waits as long as it takes.
  const int32_t ms = mongoc_uri_get_option_as_int32(&uri, MONGOC_URI_WAITQUEUETIMEOUTMS, 0);
  return std::chrono::milliseconds(std::max(ms, 0));
}

}  // namespace

Pool::Pool(UriPtr uri, PoolOptions options)
    : uri_(std::move(uri)), options_(std::move(options)), wait_queue_timeout_(WaitQueueTimeoutOf(*uri_)) {}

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
  if (!check) {
    auto monitor = Monitor::New(*pool->uri_);
    if (!monitor) return monitor.error();
    check = [m = std::shared_ptr<Monitor>(std::move(*monitor))](Scan scan) { return m->Check(scan); };
  }
  pool->check_ = std::move(check);
  if (pool->options_.heartbeat.count() <= 0) return pool;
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

void Pool::ForgetSessionsUnlessAnswering(std::vector<ClientPtr>& closing) {
  if (last_round_.Answering()) return;
  // mongoc_client_reset clears the client's server-session pool (the
  // sessions are the driver's own), so mongoc_client_destroy has none to
  // end and selects no server for endSessions.
  for (auto& client : closing) {
    if (!client) continue;
    mongoc_client_reset(client.get());
    ++reset_closed_;
  }
}

Error Pool::WaitQueueTimeout() const {
  return errors::Errorf(kWaitQueueTimeout, wait_queue_timeout_.count(), options_.max_size);
}

Result<Pool::Pooled> Pool::Take(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  // The wait ends at the earlier of waitQueueTimeoutMS and the deadline
  // (real time: the injected clock ages idle clients only).
  std::optional<WaitClock::time_point> until = ctx.Deadline();
  bool queue_bound = false;
  if (wait_queue_timeout_.count() > 0) {
    const auto queue_until = WaitClock::now() + wait_queue_timeout_;
    if (!until || queue_until < *until) {
      until = queue_until;
      queue_bound = true;
    }
  }
  std::vector<ClientPtr> stale;  // destroyed outside the lock: destroying may talk to the server
  Pooled pooled;
  {
    sync::UniqueLock lock(mu_);
    for (;;) {
      TakeStale(stale);
      if (!idle_.empty() || open_ < options_.max_size) break;
      auto wake = WaitClock::now() + kContextPoll;
      if (until && *until < wake) wake = *until;
      freed_.wait_until(lock, wake);
      const auto now = WaitClock::now();
      if (auto err = ctx.Err()) return *err;  // the deadline's error when it has passed
      if (!idle_.empty() || open_ < options_.max_size) continue;
      if (until && now >= *until) return queue_bound ? WaitQueueTimeout() : ErrDeadlineExceeded();
    }
    if (!idle_.empty()) {
      pooled = std::move(idle_.back().pooled);
      idle_.pop_back();
    } else {
      ++open_;  // the place of the client made below
      ++made_;
      pooled.losses = losses_;
    }
    ForgetSessionsUnlessAnswering(stale);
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
  std::vector<ClientPtr> lost;  // destroyed outside the lock
  {
    sync::MutexLock lock(mu_);
    if (pooled.losses == losses_) {
      idle_.push_back({std::move(pooled), Now()});
    } else {
      lost.push_back(std::move(pooled.client));
      --open_;
      ++lost_closed_;
      ForgetSessionsUnlessAnswering(lost);
    }
  }
  freed_.notify_one();
}

void Pool::Watch() {
  sync::UniqueLock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const ServerState state = check_(Scan::kWhenDue);  // without the lock: it talks to the servers
    lock.lock();
    ++checks_;
    last_round_ = state;
    std::vector<ClientPtr> closing;
    if (state.lost) {
      ++losses_;
      for (auto& idle : idle_) closing.push_back(std::move(idle.pooled.client));
      lost_closed_ += idle_.size();
      open_ -= idle_.size();
      idle_.clear();
    }
    TakeStale(closing);
    if (!closing.empty()) {
      ForgetSessionsUnlessAnswering(closing);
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

std::optional<ServerState> Pool::StopWatching() {
  size_t rounds_before = 0;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    rounds_before = checks_;
  }
  if (!watcher_.joinable()) return std::nullopt;
  stop_.notify_all();
  watcher_.join();
  sync::MutexLock lock(mu_);
  if (checks_ == rounds_before) return std::nullopt;
  return last_round_;
}

Result<void> Pool::Run(const Context& ctx, const std::function<Result<void>(mongoc_client_t*)>& fn) {
  sync::ReaderLock lock(close_mu_);
  if (closed_) return errors::Plain(std::string(kClientDisconnected));
  auto pooled = Take(ctx);
  if (!pooled) return pooled.error();
  // Given back even when `fn` throws, so the pool never loses a place.
  struct Loan {
    Pool& pool;
    Pooled& pooled;
    ~Loan() { pool.Give(std::move(pooled)); }
  } loan{*this, *pooled};
  return fn(pooled->client.get());
}

Result<void> Pool::Close() {
  sync::WriterLock lock(close_mu_);
  if (closed_) return errors::Plain(std::string(kClientDisconnected));
  closed_ = true;
  const auto began = WaitClock::now();
  size_t reset_before = 0;  // the thread's last round may reset clients while Close waits for it
  {
    sync::MutexLock guard(mu_);
    reset_before = reset_closed_;
  }
  std::optional<ServerState> state = StopWatching();
  // A round that ended before Close began may be old: a server may have
  // stopped answering since. And a due round would only repeat it.
  if (!state) state = check_(Scan::kNow);
  check_ = nullptr;  // the monitor's client and its connections
  const auto checked = std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - began);
  std::vector<ClientPtr> closing;  // destroyed after the lock, each ending its sessions if not reset
  size_t reset = 0;
  {
    sync::MutexLock guard(mu_);
    last_round_ = *state;
    // No call is in flight, so every client is idle.
    for (auto& idle : idle_) closing.push_back(std::move(idle.pooled.client));
    idle_.clear();
    open_ = 0;
    ForgetSessionsUnlessAnswering(closing);
    reset = reset_closed_ - reset_before;
  }
  // Said whenever the store did not answer: the line tells what the close waited for.
  if (!state->Answering())
    logger::Warnf(kSessionsNotEnded, state->answered ? "a server stopped answering" : "no server answered",
                  checked.count(), reset);
  return {};
}

PoolStats Pool::Stats() const {
  sync::MutexLock lock(mu_);
  return {.open = open_,
          .idle = idle_.size(),
          .made = made_,
          .idle_closed = idle_closed_,
          .lost_closed = lost_closed_,
          .reset_closed = reset_closed_,
          .checks = checks_,
          .stopping = stopping_};
}

}  // namespace dravik::service::mongodb::internal
