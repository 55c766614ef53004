/*
 * Builds the two concrete clients: each factory sizes the pools from the processor count, makes
 * the topology, and hands it to CommandClient, keeping a typed pointer to it for the client's own
 * queries.
 */
#include "service/init/redisdb/redis_client.h"

#include <thread>

#include "service/init/redisdb/internal/topology.h"

namespace dravik::service::redisdb {

std::shared_ptr<RedisClient> RedisClient::New(std::string addr, Options opts) {
  const int size = PoolSizeFor(opts, false, std::thread::hardware_concurrency());
  auto node = std::make_unique<internal::SingleNode>(addr, opts, size);
  return std::shared_ptr<RedisClient>(new RedisClient(std::move(addr), std::move(node), std::move(opts)));
}

RedisClient::RedisClient(std::string addr, std::unique_ptr<internal::SingleNode> node, Options opts)
    : CommandClient(std::move(node), std::move(opts), false),
      addr_(std::move(addr)),
      node_(static_cast<internal::SingleNode*>(topology())) {}

PoolStats RedisClient::pool_stats() const {
  const auto pool = node_->pools().Find(addr_);
  // Before the first command no pool exists for addr_, so the stats are all zero.
  return pool ? pool->stats() : PoolStats{};
}

std::shared_ptr<RedisClusterClient> RedisClusterClient::New(std::vector<std::string> seeds, Options opts) {
  const int size = PoolSizeFor(opts, true, std::thread::hardware_concurrency());
  auto nodes = std::make_unique<internal::ClusterNodes>(std::move(seeds), opts, size);
  return std::shared_ptr<RedisClusterClient>(new RedisClusterClient(std::move(nodes), std::move(opts)));
}

RedisClusterClient::RedisClusterClient(std::unique_ptr<internal::ClusterNodes> nodes, Options opts)
    : CommandClient(std::move(nodes), std::move(opts), true),
      nodes_(static_cast<internal::ClusterNodes*>(topology())) {}

std::string RedisClusterClient::SlotOwner(int slot) const { return nodes_->Owner(slot); }

// An empty first node makes Reload try the known nodes and seeds in turn.
Result<void> RedisClusterClient::ReloadSlots(const Context& ctx) { return nodes_->Reload(ctx, ""); }

}  // namespace dravik::service::redisdb
