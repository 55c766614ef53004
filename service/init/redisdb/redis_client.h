// RedisClient (one node) and RedisClusterClient (a cluster): the two
// implementations of Client. Each owns its node pools (the cluster also its
// slot map) until Close or destruction. Safe for use by any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/internal/commands.h"
#include "service/init/redisdb/options.h"

namespace dravik::service::redisdb {

namespace internal {
class SingleNode;
class ClusterNodes;
}  // namespace internal

class RedisClient final : public internal::CommandClient {
 public:
  // Connects lazily: the first command dials.
  static std::shared_ptr<RedisClient> New(std::string addr, Options opts);
  const std::string& addr() const { return addr_; }
  PoolStats pool_stats() const;

 private:
  RedisClient(std::string addr, std::unique_ptr<internal::SingleNode> node, Options opts);
  const std::string addr_;
  internal::SingleNode* node_;  // owned by the base
};

class RedisClusterClient final : public internal::CommandClient {
 public:
  // Connects lazily: the first command loads the slot map from a seed.
  static std::shared_ptr<RedisClusterClient> New(std::vector<std::string> seeds, Options opts);
  // The node the client's slot map names for `slot`; empty before the map
  // is loaded.
  std::string SlotOwner(int slot) const;
  // Fetches the slot map again now.
  Result<void> ReloadSlots(const Context& ctx);

 private:
  RedisClusterClient(std::unique_ptr<internal::ClusterNodes> nodes, Options opts);
  internal::ClusterNodes* nodes_;  // owned by the base
};

}  // namespace dravik::service::redisdb
