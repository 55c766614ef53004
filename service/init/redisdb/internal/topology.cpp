/*
 * Keeps the cluster's slot map and the per-node pools. Pools makes one Pool per address on first
 * use and closes them all once. ClusterNodes answers AddrFor from its cached SlotTable, loading it
 * on first use, and refreshes it after a MOVED reply or a node failure by asking candidate nodes
 * for CLUSTER SLOTS through their pools. mu_ guards the table, while reload_mu_ lets one thread
 * fetch a map at a time.
 */
#include "service/init/redisdb/internal/topology.h"

#include <algorithm>

#include "service/init/redisdb/internal/failure.h"
#include "service/init/redisdb/slot.h"

namespace dravik::service::redisdb::internal {
namespace {

// "redis: cluster has no seed addresses"
constexpr std::string_view kNoSeeds = "redis: cluster has no seed addresses";
// "redis: cluster reports no nodes"
constexpr std::string_view kNoNodes = "redis: cluster reports no nodes";

Error BadSlots(std::string_view why) {
  return MakeFailure(FailureKind::kProtocol, Sprintf("redis: bad CLUSTER SLOTS reply: %s", why));
}

}  // namespace

Result<std::shared_ptr<Pool>> Pools::Get(const std::string& addr) {
  sync::MutexLock lock(mu_);
  if (closed_) return ClosedError();
  auto& pool = pools_[addr];
  // The pool is made under the lock, so two callers asking for the same new address share one.
  if (!pool) pool = std::make_shared<Pool>(addr, opts_, size_, sweep_every_);
  return pool;
}

Result<void> Pools::CloseAll() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    sync::MutexLock lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    // The map is swapped out so each pool is closed without holding mu_; later Gets see closed_
    // and fail.
    pools.swap(pools_);
  }
  Result<void> out;
  for (auto& [addr, pool] : pools)
    if (auto r = pool->Close(); !r && out) out = r;
  return out;
}

std::shared_ptr<Pool> Pools::Find(const std::string& addr) const {
  sync::MutexLock lock(mu_);
  const auto it = pools_.find(addr);
  return it == pools_.end() ? nullptr : it->second;
}

Result<SlotTable> ParseClusterSlots(const Reply& reply, const std::string& from) {
  using T = Reply::Type;
  if (reply.type != T::kArray) return BadSlots("not a list");
  const auto asked = SplitHostPort(from);
  SlotTable t;
  // A slot no range covers keeps an empty owner, which AddrFor treats as unknown and sends to one
  // of the masters.
  t.owners.assign(kSlotCount, std::string());
  for (const Reply& range : reply.elements) {
    if (range.type != T::kArray || range.elements.size() < 3) return BadSlots("a range is not a list of 3");
    const Reply& start = range.elements[0];
    const Reply& end = range.elements[1];
    const Reply& node = range.elements[2];
    if (start.type != T::kInteger || end.type != T::kInteger || start.integer < 0 || end.integer >= kSlotCount ||
        start.integer > end.integer)
      return BadSlots("bad slot range");
    if (node.type != T::kArray || node.elements.size() < 2 || node.elements[0].type != T::kString ||
        node.elements[1].type != T::kInteger)
      return BadSlots("bad node");
    std::string host = node.elements[0].str;
    // A node that does not know its own address names none: it is the one we asked.
    if ((host.empty() || host == "?") && asked) host = asked->host;
    const std::string addr = JoinHostPort(host, static_cast<int>(node.elements[1].integer));
    // A later range overwrites an earlier one on overlapping slots; masters holds each address
    // once, in first-seen order.
    for (int64_t s = start.integer; s <= end.integer; ++s) t.owners[s] = addr;
    if (std::find(t.masters.begin(), t.masters.end(), addr) == t.masters.end()) t.masters.push_back(addr);
  }
  return t;
}

ClusterNodes::ClusterNodes(std::vector<std::string> seeds, const Options& opts, int pool_size)
    : seeds_(std::move(seeds)), pools_(opts, pool_size) {}

Result<std::string> ClusterNodes::AddrFor(const Context& ctx, int slot) {
  const auto pick = [&]() DRAVIK_REQUIRES_SHARED(mu_) -> Result<std::string> {
    if (slot >= 0 && slot < kSlotCount && !table_.owners[slot].empty()) return table_.owners[slot];
    // Keyless commands, and slots no node serves (the node then says why).
    if (table_.masters.empty()) return MakeFailure(FailureKind::kUsage, std::string(kNoNodes));
    // The shared counter rotates the pick: with three masters, successive calls go to indices 0,
    // 1, 2, 0.
    return table_.masters[next_any_.fetch_add(1, std::memory_order_relaxed) % table_.masters.size()];
  };
  {
    sync::ReaderLock lock(mu_);
    if (loaded_) return pick();
  }
  {
    // Checked again under reload_mu_: a thread that waited while another loaded the map sees
    // loaded_ and skips a second fetch.
    sync::MutexLock reload(reload_mu_);
    bool loaded;
    {
      sync::ReaderLock lock(mu_);
      loaded = loaded_;
    }
    if (!loaded)
      if (auto r = ReloadLocked(ctx, "", ""); !r) return r.error();
  }
  sync::ReaderLock lock(mu_);
  return pick();
}

void ClusterNodes::Moved(const Context& ctx, int slot, const std::string& addr) {
  {
    sync::WriterLock lock(mu_);
    // The one slot is patched at once, so the retry goes to the new owner even when the reload
    // below fails or is skipped.
    if (loaded_ && slot >= 0 && slot < kSlotCount) table_.owners[slot] = addr;
  }
  // The node that now owns the slot knows the newest map.
  TryReload(ctx, addr, "");
}

void ClusterNodes::NodeFailed(const Context& ctx, const std::string& addr) { TryReload(ctx, "", addr); }

Result<void> ClusterNodes::Reload(const Context& ctx, const std::string& first) {
  sync::MutexLock reload(reload_mu_);
  return ReloadLocked(ctx, first, "");
}

void ClusterNodes::TryReload(const Context& ctx, const std::string& first, const std::string& skip) {
  // Moved and NodeFailed run on command paths, so they never wait for a reload already in
  // progress.
  if (!reload_mu_.try_lock()) return;  // another thread is fetching the same map
  sync::MutexLock reload(reload_mu_, std::adopt_lock);
  // A failed reload keeps the map as it is; the next redirection or node
  // failure tries again, and the command itself reports its own error.
  if (auto r = ReloadLocked(ctx, first, skip); !r) return;
}

Result<void> ClusterNodes::ReloadLocked(const Context& ctx, const std::string& first, const std::string& skip) {
  std::vector<std::string> candidates;
  const auto add = [&](const std::string& a) {
    // Candidates are the hinted node, then the known masters, then the seeds, each once and never
    // the skipped node: after NodeFailed on B with masters A, B and seed S, the order is A, S.
    if (!a.empty() && a != skip && std::find(candidates.begin(), candidates.end(), a) == candidates.end())
      candidates.push_back(a);
  };
  add(first);
  {
    sync::ReaderLock lock(mu_);
    for (const auto& m : table_.masters) add(m);
  }
  for (const auto& s : seeds_) add(s);
  if (candidates.empty()) return MakeFailure(FailureKind::kUsage, std::string(kNoSeeds));

  static const Command kClusterSlots{"CLUSTER", "SLOTS"};
  std::optional<Error> last;
  for (const auto& addr : candidates) {
    auto pool = pools_.Get(addr);
    // A closed Pools ends the reload at once; any other failure moves on to the next candidate,
    // and the last one's error is returned when none gives a usable map.
    if (!pool) return pool.error();
    auto lease = (*pool)->Get(ctx);
    if (!lease) {
      last = lease.error();
      continue;
    }
    auto reply = (*lease)->Do(kClusterSlots, ctx.Deadline());
    if (reply) reply = Check(std::move(*reply));
    if (!reply) {
      last = reply.error();
      continue;
    }
    auto table = ParseClusterSlots(*reply, addr);
    if (!table) {
      last = table.error();
      continue;
    }
    if (table->masters.empty()) {
      last = MakeFailure(FailureKind::kUsage, std::string(kNoNodes));
      continue;
    }
    sync::WriterLock lock(mu_);
    table_ = std::move(*table);
    loaded_ = true;
    return {};
  }
  return *last;
}

std::string ClusterNodes::Owner(int slot) const {
  sync::ReaderLock lock(mu_);
  if (!loaded_ || slot < 0 || slot >= kSlotCount) return {};
  return table_.owners[slot];
}

}  // namespace dravik::service::redisdb::internal
