// Execute: sends batches of commands to the nodes that serve them, with the
// retry and redirection rules of both client modes. A Topology says which
// node serves a slot and holds the node pools; the single node is the
// topology with one node and no slots. Execute is safe from any thread; a
// Unit belongs to the caller that runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/init/redisdb/internal/conn.h"
#include "service/init/redisdb/internal/pool.h"

namespace dravik::service::redisdb::internal {

inline constexpr int kAnySlot = -1;

class Topology {
 public:
  virtual ~Topology() = default;
  // The node that serves `slot` (kAnySlot: any node).
  virtual Result<std::string> AddrFor(const Context& ctx, int slot) = 0;
  virtual Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr) = 0;
  // A MOVED reply said `slot` lives on `addr` now.
  virtual void Moved(const Context& ctx, int slot, const std::string& addr) = 0;
  // The connection to `addr` failed: the node may be gone.
  virtual void NodeFailed(const Context& ctx, const std::string& addr) = 0;
  // Whether redirection replies are followed.
  virtual bool Redirects() const = 0;
  // Closes every node's connections.
  virtual Result<void> Close() = 0;
};

// Commands that go to one node together: either each on its own or, when
// `tx`, inside one MULTI ... EXEC. Execute sets one result per command.
struct Unit {
  struct Item {
    const Command* cmd;
    Result<Reply>* result;
  };
  std::vector<Item> items;
  bool tx = false;
  int slot = kAnySlot;

  // Routing state while it runs.
  std::string addr;
  bool asking = false;
};

void Execute(const Context& ctx, Topology& topology, const Options& opts, std::vector<Unit>& units);

}  // namespace dravik::service::redisdb::internal
