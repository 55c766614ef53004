// Pool: the bounded set of libmongoc clients behind a Client and its
// Collections, and the thread of its own that checks the servers. It owns
// the clients and the thread; safe for use by any number of threads at
// once, each client serving one call at a time. Calls run under a shared
// lock, Close under an exclusive one, so Close waits for the calls in flight
// (and those waiting for a client, within their bounds) and the thread, and
// later calls fail with "client is disconnected".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/internal/handles.h"
#include "service/init/mongodb/internal/monitor.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::mongodb::internal {

// One round of server checks (Monitor::Check): on the pool's thread when
// due, and once more on the closing thread at once when Close needs it.
using ServerCheck = std::function<ServerState(Scan)>;

struct PoolOptions {
  // Clients at most (libmongoc's pool default); calls wait while all are
  // in use, up to the URI's waitQueueTimeoutMS and the call's deadline.
  size_t max_size = 100;
  // A client idle longer than this is destroyed, closing its connections,
  // when a call next takes a client and on the pool's thread; 0: no limit.
  std::chrono::milliseconds max_idle{0};
  // The pool's thread runs a round of server checks at start and then this
  // long after the end of each (heartbeatFrequencyMS); after a round in
  // which a server was lost, the idle clients are destroyed (their
  // connections to it are dead) and so are those on loan when they come
  // back, so that the next calls connect afresh. 0: no thread.
  std::chrono::milliseconds heartbeat{0};
  // The round; empty: a Monitor over the pool's URI (tests set their own).
  // Close runs one with Scan::kNow when the thread's last round ended
  // before Close began (or there is no thread).
  ServerCheck check = nullptr;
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
  size_t lost_closed = 0;  // clients destroyed after a server was lost, ever
  // Clients destroyed without ending their sessions (reset first) because
  // the servers did not answer, ever.
  size_t reset_closed = 0;
  size_t checks = 0;      // rounds of server checks done on the pool's thread, ever
  bool stopping = false;  // Close or the destructor has told the thread to stop
};

// libmongoc 1.23's own pool (mongoc_client_pool_t) neither closes idle
// connections (it stores maxIdleTimeMS and ignores it) nor lets a client be
// taken out of it, so this pool holds libmongoc's single-threaded clients,
// which can be destroyed one by one. Each keeps its own connection per
// server and checks the servers itself when a call uses it and its last
// check is heartbeatFrequencyMS old; the pool's thread does what the
// driver's pool monitor did, checking them while the clients are idle.
//
// A single-threaded client ends its server sessions when destroyed: server
// selection (up to serverSelectionTimeoutMS) and endSessions (up to
// socketTimeoutMS), each client in turn. libmongoc's own pool ends them
// once for all its clients. So when the servers do not answer, the clients
// that this pool destroys are reset first (which forgets their sessions:
// the server lets them expire) and are destroyed without a network wait.
class Pool {
 public:
  // Makes the first client, so that a URI the driver refuses fails here
  // with the driver's error; it waits in the pool for the first call. Then
  // starts the thread when options.heartbeat is positive.
  static Result<std::shared_ptr<Pool>> New(UriPtr uri, PoolOptions options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Stops the thread (after the round in progress) when Close did not.
  ~Pool();

  // Runs `fn` with a client of its own: the most recently used idle one, or
  // a new one when none is idle. Clients idle past max_idle are destroyed
  // first. While all max_size are in use it waits, as libmongoc's pool
  // does, without a bound unless the URI's waitQueueTimeoutMS is positive
  // (0 and below: none), and never past the context's deadline; a context
  // that is done (also while waiting) fails with its error at once.
  Result<void> Run(const Context& ctx, const std::function<Result<void>(mongoc_client_t*)>& fn);
  // Stops the thread, waiting for the round in progress (a check takes up
  // to connectTimeoutMS), and destroys the clients; the error when it was
  // closed already. The clients end their sessions when the servers
  // answered the thread's last round, if it ended after Close began, or
  // else a round that Close runs at once (up to connectTimeoutMS);
  // otherwise they are reset and destroyed without a network wait, and one
  // warning says so.
  Result<void> Close();

  PoolStats Stats() const;

 private:
  // A client and the count of lost servers when it was made: one made
  // before the last loss may hold a dead connection.
  struct Pooled {
    ClientPtr client;
    uint64_t losses = 0;
  };
  struct Idle {
    Pooled pooled;
    std::chrono::steady_clock::time_point since;
  };

  Pool(UriPtr uri, PoolOptions options);
  std::chrono::steady_clock::time_point Now() const;
  Result<ClientPtr> NewClient() const;
  Result<Pooled> Take(const Context& ctx) DRAVIK_EXCLUDES(mu_);
  // The error of a call that waited waitQueueTimeoutMS for a client.
  Error WaitQueueTimeout() const;
  void Give(Pooled pooled) DRAVIK_EXCLUDES(mu_);
  // Moves the idle clients past max_idle to `out`.
  void TakeStale(std::vector<ClientPtr>& out) DRAVIK_REQUIRES(mu_);
  // Resets the clients about to be destroyed when the last round found the
  // servers not answering, so that destroying them waits for no server.
  void ForgetSessionsUnlessAnswering(std::vector<ClientPtr>& closing) DRAVIK_REQUIRES(mu_);
  // The thread: rounds of checks until stopping_.
  void Watch() DRAVIK_EXCLUDES(mu_);
  // Stops the thread; the result of its last round when that round ended
  // after the stop began, else nothing.
  std::optional<ServerState> StopWatching() DRAVIK_EXCLUDES(mu_);

  const UriPtr uri_;
  const PoolOptions options_;
  // The URI's waitQueueTimeoutMS when positive; 0: calls wait without a bound.
  const std::chrono::milliseconds wait_queue_timeout_;

  sync::SharedMutex close_mu_;  // shared by calls, exclusive for Close
  bool closed_ DRAVIK_GUARDED_BY(close_mu_) = false;

  mutable sync::Mutex mu_;
  sync::CondVar freed_;
  std::deque<Idle> idle_ DRAVIK_GUARDED_BY(mu_);  // least recently used first
  size_t open_ DRAVIK_GUARDED_BY(mu_) = 0;        // clients made (or being made) and not destroyed
  size_t made_ DRAVIK_GUARDED_BY(mu_) = 0;
  size_t idle_closed_ DRAVIK_GUARDED_BY(mu_) = 0;
  size_t lost_closed_ DRAVIK_GUARDED_BY(mu_) = 0;
  size_t reset_closed_ DRAVIK_GUARDED_BY(mu_) = 0;
  size_t checks_ DRAVIK_GUARDED_BY(mu_) = 0;
  // What the last round found; answering until a round says otherwise.
  ServerState last_round_ DRAVIK_GUARDED_BY(mu_){.answered = true, .lost = false};
  uint64_t losses_ DRAVIK_GUARDED_BY(mu_) = 0;  // rounds in which a server was lost
  bool stopping_ DRAVIK_GUARDED_BY(mu_) = false;
  sync::CondVar stop_;

  // Used by the thread, then by Close once the thread has ended; destroyed by Close.
  ServerCheck check_;
  // Started by New, joined by the first of Close and the destructor (Close
  // runs once; the destructor runs when no call or Close can be running).
  std::thread watcher_;
};

}  // namespace dravik::service::mongodb::internal
