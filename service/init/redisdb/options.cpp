#include "service/init/redisdb/options.h"

#include <algorithm>
#include <cctype>

namespace dravik::service::redisdb {

bool IsClusterType(std::string_view type) {
  static constexpr std::string_view kCluster = "CLUSTER";
  if (type.size() != kCluster.size()) return false;
  for (size_t i = 0; i < type.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(type[i])) != kCluster[i]) return false;
  return true;
}

int PoolSizeFor(const Options& o, bool cluster, unsigned processors) {
  if (o.pool_size > 0) return o.pool_size;
  return (cluster ? 5 : 10) * static_cast<int>(std::max(1u, processors));
}

std::chrono::milliseconds Backoff(const Options& o, int retry) {
  auto d = o.min_backoff;
  for (int i = 0; i < retry && d < o.max_backoff; ++i) d *= 2;
  return std::min(d, o.max_backoff);
}

}  // namespace dravik::service::redisdb
