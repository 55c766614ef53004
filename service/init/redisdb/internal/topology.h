// The two topologies: one node, and a cluster's slot map loaded with
// CLUSTER SLOTS and kept current by redirections. Each owns its node pools
// (made on first use). Owned by their client; safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/internal/executor.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::redisdb::internal {

// Pools by node address.
class Pools {
 public:
  // `sweep_every`: as Pool's.
  Pools(Options opts, int size, std::chrono::milliseconds sweep_every = {})
      : opts_(std::move(opts)), size_(size), sweep_every_(sweep_every) {}
  Result<std::shared_ptr<Pool>> Get(const std::string& addr);
  // Closes every pool; an error when closed already.
  Result<void> CloseAll();
  // The pool of `addr` if one was made.
  std::shared_ptr<Pool> Find(const std::string& addr) const;

 private:
  const Options opts_;
  const int size_;
  const std::chrono::milliseconds sweep_every_;
  mutable sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_ DRAVIK_GUARDED_BY(mu_);
  bool closed_ DRAVIK_GUARDED_BY(mu_) = false;
};

class SingleNode final : public Topology {
 public:
  SingleNode(std::string addr, const Options& opts, int pool_size)
      : addr_(std::move(addr)), pools_(opts, pool_size, opts.idle_check_frequency) {}
  Result<std::string> AddrFor(const Context&, int) override { return addr_; }
  Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr) override { return pools_.Get(addr); }
  void Moved(const Context&, int, const std::string&) override {}
  void NodeFailed(const Context&, const std::string&) override {}
  bool Redirects() const override { return false; }
  Result<void> Close() override { return pools_.CloseAll(); }
  const Pools& pools() const { return pools_; }

 private:
  const std::string addr_;
  Pools pools_;
};

// Which node serves each slot, as CLUSTER SLOTS tells it.
struct SlotTable {
  std::vector<std::string> owners;   // kSlotCount entries; empty: no owner known
  std::vector<std::string> masters;  // every node named, in reply order
};
// `from` is the node that sent the reply; it stands for an empty host.
Result<SlotTable> ParseClusterSlots(const Reply& reply, const std::string& from);

class ClusterNodes final : public Topology {
 public:
  ClusterNodes(std::vector<std::string> seeds, const Options& opts, int pool_size);
  // Loads the slot map on first use.
  Result<std::string> AddrFor(const Context& ctx, int slot) override;
  Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr) override { return pools_.Get(addr); }
  // Records the new owner at once, then reloads the whole map from it.
  void Moved(const Context& ctx, int slot, const std::string& addr) override;
  void NodeFailed(const Context& ctx, const std::string& addr) override;
  bool Redirects() const override { return true; }
  Result<void> Close() override { return pools_.CloseAll(); }

  // Fetches the map from `first` (if not empty), else from the known nodes
  // and seeds in turn.
  Result<void> Reload(const Context& ctx, const std::string& first);
  // The node the map names for `slot`; empty when none.
  std::string Owner(int slot) const;

 private:
  // Reloads unless another thread is reloading already.
  void TryReload(const Context& ctx, const std::string& first, const std::string& skip) DRAVIK_EXCLUDES(reload_mu_);
  Result<void> ReloadLocked(const Context& ctx, const std::string& first, const std::string& skip)
      DRAVIK_REQUIRES(reload_mu_);

  const std::vector<std::string> seeds_;
  Pools pools_;
  sync::Mutex reload_mu_;  // one reload at a time
  mutable sync::SharedMutex mu_;
  SlotTable table_ DRAVIK_GUARDED_BY(mu_);
  bool loaded_ DRAVIK_GUARDED_BY(mu_) = false;
  std::atomic<unsigned> next_any_{0};  // spreads keyless commands over the nodes
};

}  // namespace dravik::service::redisdb::internal
