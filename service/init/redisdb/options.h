// redisdb::Options: how a Redis client connects, pools, waits and retries,
// with the service's defaults; and the pure rules derived from them.
// Plain values: copy them freely (copies share the clock, which must outlive
// every client made with them); the functions are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "service/util/clock/clock.h"

namespace dravik::service::redisdb {

struct Options {
  std::string password;  // sent with AUTH on every connection; empty: none
  // Connections kept per node; 0: 10 per processor (single node) or 5 per
  // processor per node (cluster).
  int pool_size = 0;
  std::chrono::milliseconds dial_timeout{10'000};   // 10 s
  std::chrono::milliseconds read_timeout{10'000};   // 10 s
  std::chrono::milliseconds write_timeout{10'000};  // 10 s
  std::chrono::milliseconds pool_timeout{11'000};   // 11 s: the read time-out plus 1 s
  std::chrono::milliseconds idle_timeout{300'000};  // 5 min
  // How often a single node's pool closes the connections past their idle
  // time-out; 0: only when a connection is next taken. The cluster's pools
  // always check when taken.
  std::chrono::milliseconds idle_check_frequency{60'000};  // 1 min
  int max_retries = 3;                                     // retries (cluster: redirections too): 4 attempts
  std::chrono::milliseconds min_backoff{8};                // 8 ms before the first retry, doubling
  std::chrono::milliseconds max_backoff{512};              // 512 ms at most
  // Where idle ages are read from (the steady reading). Tests set it to age
  // connections without sleeping.
  std::reference_wrapper<const clock::Clock> clock = clock::RealClock();
};

// What a node's pool holds at one moment.
struct PoolStats {
  int open = 0;         // connections open, idle or on loan
  int idle = 0;         // connections waiting in the pool
  int idle_closed = 0;  // connections closed for their idle age, ever
};

// True when `type`, upper-cased, is exactly "CLUSTER".
bool IsClusterType(std::string_view type);

// Connections per node pool: `pool_size` when positive, else 10 per
// processor (single node) or 5 per processor (cluster).
int PoolSizeFor(const Options& o, bool cluster, unsigned processors);

// The pause before retry number `retry` (0 for the first): min_backoff
// doubled per retry, at most max_backoff.
std::chrono::milliseconds Backoff(const Options& o, int retry);

}  // namespace dravik::service::redisdb
