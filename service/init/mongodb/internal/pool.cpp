#include "service/init/mongodb/internal/pool.h"

#include <utility>
#include <vector>

#include "service/init/mongodb/error.h"

namespace dravik::service::mongodb::internal {

Pool::Pool(UriPtr uri, PoolOptions options) : uri_(std::move(uri)), options_(options) {}

Result<std::shared_ptr<Pool>> Pool::New(UriPtr uri, PoolOptions options) {
  if (options.max_size == 0) options.max_size = 1;  // no call could ever run
  std::shared_ptr<Pool> pool(new Pool(std::move(uri), options));
  auto first = pool->NewClient();
  if (!first) return first.error();
  sync::MutexLock lock(pool->mu_);  // nobody else sees the pool yet; held for the analysis
  pool->open_ = 1;
  pool->made_ = 1;
  pool->idle_.push_back({std::move(*first), pool->Now()});
  return pool;
}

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

Result<ClientPtr> Pool::Take() {
  std::vector<ClientPtr> stale;  // destroyed outside the lock: destroying may talk to the server
  ClientPtr client;
  {
    sync::UniqueLock lock(mu_);
    freed_.wait(lock, [&]() DRAVIK_REQUIRES(mu_) { return !idle_.empty() || open_ < options_.max_size; });
    const auto now = Now();
    // The least recently used come first, so the stale ones are a prefix.
    while (!idle_.empty() && options_.max_idle.count() > 0 && now - idle_.front().since > options_.max_idle) {
      stale.push_back(std::move(idle_.front().client));
      idle_.pop_front();
      --open_;
      ++idle_closed_;
    }
    if (!idle_.empty()) {
      client = std::move(idle_.back().client);
      idle_.pop_back();
    } else {
      ++open_;  // the place of the client made below
      ++made_;
    }
  }
  // Stale clients freed places that other calls may be waiting for.
  if (!stale.empty()) freed_.notify_all();
  stale.clear();
  if (client) return client;
  auto made = NewClient();
  if (!made) {
    sync::MutexLock lock(mu_);
    --open_;
    --made_;
    freed_.notify_one();
  }
  return made;
}

void Pool::Give(ClientPtr client) {
  {
    sync::MutexLock lock(mu_);
    idle_.push_back({std::move(client), Now()});
  }
  freed_.notify_one();
}

Result<> Pool::Run(const std::function<Result<>(mongoc_client_t*)>& fn) {
  sync::ReaderLock lock(close_mu_);
  if (closed_) return errors::Plain(std::string(kClientDisconnected));
  auto client = Take();
  if (!client) return client.error();
  // Given back even when `fn` throws, so the pool never loses a place.
  struct Loan {
    Pool& pool;
    ClientPtr& client;
    ~Loan() { pool.Give(std::move(client)); }
  } loan{*this, *client};
  return fn(client->get());
}

Result<> Pool::Close() {
  sync::WriterLock lock(close_mu_);
  if (closed_) return errors::Plain(std::string(kClientDisconnected));
  closed_ = true;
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
  return {.open = open_, .idle = idle_.size(), .made = made_, .idle_closed = idle_closed_};
}

}  // namespace dravik::service::mongodb::internal
