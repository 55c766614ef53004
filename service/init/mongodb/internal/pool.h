// Pool: the bounded set of libmongoc clients behind a Client and its
// Collections. It owns the clients; safe for use by any number of threads at
// once, each client serving one call at a time. Calls run under a shared
// lock, Close under an exclusive one, so Close waits for the calls in flight
// and later calls fail with "client is disconnected".
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "service/errors/errors.h"
#include "service/init/mongodb/internal/handles.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::mongodb::internal {

struct PoolOptions {
  size_t max_size = 100;  // clients at most (libmongoc's pool default); calls wait while all are in use
  // A client idle longer than this is destroyed, closing its connections,
  // when a call next takes a client; 0: no limit.
  std::chrono::milliseconds max_idle{0};
  // Where idle ages are read from (the steady reading). Not owned: it must
  // outlive the pool. Tests set it to age clients without sleeping.
  std::reference_wrapper<const clock::Clock> clock = clock::RealClock();
};

// What the pool holds at one moment.
struct PoolStats {
  size_t open = 0;         // clients made and not destroyed, idle or in use
  size_t idle = 0;         // clients waiting in the pool
  size_t made = 0;         // clients made, ever
  size_t idle_closed = 0;  // clients destroyed for their idle age, ever
};

// libmongoc 1.23's own pool (mongoc_client_pool_t) neither closes idle
// connections (it stores maxIdleTimeMS and ignores it) nor lets a client be
// taken out of it, so this pool holds libmongoc's single-threaded clients,
// which can be destroyed one by one. Each keeps its own connection per
// server and checks the servers itself, every heartbeatFrequencyMS.
class Pool {
 public:
  // Makes the first client, so that a URI the driver refuses fails here
  // with the driver's error; it waits in the pool for the first call.
  static Result<std::shared_ptr<Pool>> New(UriPtr uri, PoolOptions options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `fn` with a client of its own (waiting while all are in use): the
  // most recently used idle one, or a new one when none is idle. Clients
  // idle past max_idle are destroyed first.
  Result<> Run(const std::function<Result<>(mongoc_client_t*)>& fn);
  // Destroys the clients; the error when it was closed already.
  Result<> Close();

  PoolStats Stats() const;

 private:
  struct Idle {
    ClientPtr client;
    std::chrono::steady_clock::time_point since;
  };

  Pool(UriPtr uri, PoolOptions options);
  std::chrono::steady_clock::time_point Now() const;
  Result<ClientPtr> NewClient() const;
  Result<ClientPtr> Take() DRAVIK_EXCLUDES(mu_);
  void Give(ClientPtr client) DRAVIK_EXCLUDES(mu_);

  const UriPtr uri_;
  const PoolOptions options_;

  sync::SharedMutex close_mu_;  // shared by calls, exclusive for Close
  bool closed_ DRAVIK_GUARDED_BY(close_mu_) = false;

  mutable sync::Mutex mu_;
  sync::CondVar freed_;
  std::deque<Idle> idle_ DRAVIK_GUARDED_BY(mu_);  // least recently used first
  size_t open_ DRAVIK_GUARDED_BY(mu_) = 0;        // clients made (or being made) and not destroyed
  size_t made_ DRAVIK_GUARDED_BY(mu_) = 0;
  size_t idle_closed_ DRAVIK_GUARDED_BY(mu_) = 0;
};

}  // namespace dravik::service::mongodb::internal
