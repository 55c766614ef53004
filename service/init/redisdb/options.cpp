/*
 * Derives the pool size and the retry pause from Options, and recognises the cluster type by a
 * case-insensitive match on the whole word.
 */
#include "service/init/redisdb/options.h"

#include <algorithm>

#include "service/util/strings/strings.h"

namespace dravik::service::redisdb {

bool IsClusterType(std::string_view type) { return strings::EqualFoldASCII(type, "CLUSTER"); }

int PoolSizeFor(const Options& o, bool cluster, unsigned processors) {
  if (o.pool_size > 0) return o.pool_size;
  return (cluster ? 5 : 10) * static_cast<int>(std::max(1u, processors));
}

std::chrono::milliseconds Backoff(const Options& o, int retry) {
  auto d = o.min_backoff;
  // The loop ends once d reaches max_backoff, so a huge retry count stops doubling at the cap;
  // with defaults, retry 3 gives 8, 16, 32, 64 ms.
  for (int i = 0; i < retry && d < o.max_backoff; ++i) d *= 2;
  return std::min(d, o.max_backoff);
}

}  // namespace dravik::service::redisdb
