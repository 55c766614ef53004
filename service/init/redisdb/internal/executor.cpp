#include "service/init/redisdb/internal/executor.h"

#include <map>
#include <thread>

#include "service/init/redisdb/internal/failure.h"

namespace dravik::service::redisdb::internal {
namespace {

const Command kAsking{"ASKING"};
const Command kMulti{"MULTI"};
const Command kExec{"EXEC"};

// "redis: transaction failed"
constexpr std::string_view kTxFailed = "redis: transaction failed";

enum class Next { kDone, kNow, kBackoff };

void SetAll(Unit& u, const Error& e) {
  for (auto& it : u.items) *it.result = e;
}

// A redirection may name only the port when the node does not know its own
// address; the host is then the one we asked.
std::string Qualify(const std::string& addr, const std::string& asked) {
  if (addr.empty() || addr.front() != ':') return addr;
  auto hp = SplitHostPort(asked);
  return hp ? hp->host + addr : addr;
}

Next OnFailure(Unit& u, const Error& e) {
  SetAll(u, e);
  if (!IsRetryable(e)) return Next::kDone;
  u.addr.clear();  // ask the topology again: the slot may have a new owner
  u.asking = false;
  return Next::kBackoff;
}

Next Follow(const Context& ctx, Topology& topology, Unit& u, const Redirect& r) {
  const std::string addr = Qualify(r.addr, u.addr);
  if (!r.ask) topology.Moved(ctx, r.slot, addr);
  u.addr = addr;
  u.asking = r.ask;  // ASK holds for the next attempt only
  return Next::kNow;
}

// What the replies of one unit say: each command's result and whether the
// unit goes again. `pos` walks the batch's replies.
Next Settle(const Context& ctx, Topology& topology, Unit& u, std::vector<Reply>& replies, size_t& pos) {
  if (u.asking) ++pos;               // ASKING's own "+OK"
  std::optional<Error> first_error;  // the one that decides a retry
  std::optional<Redirect> redirect;
  const auto note = [&](const Error& e) {
    if (!redirect && topology.Redirects()) redirect = AsRedirect(e);
    if (!first_error) first_error = e;
  };

  if (!u.tx) {
    for (auto& it : u.items) {
      *it.result = Check(std::move(replies[pos++]));
      if (!*it.result) note(it.result->error());
    }
  } else {
    Result<Reply> multi = Check(std::move(replies[pos++]));
    std::vector<std::optional<Error>> queued(u.items.size());
    for (size_t i = 0; i < u.items.size(); ++i) {
      if (auto q = Check(std::move(replies[pos++])); !q) {
        queued[i] = q.error();
        note(q.error());
      }
    }
    Reply exec = std::move(replies[pos++]);
    if (!multi) {
      SetAll(u, multi.error());
      note(multi.error());
    } else if (exec.type == Reply::Type::kArray && exec.elements.size() == u.items.size()) {
      for (size_t i = 0; i < u.items.size(); ++i) *u.items[i].result = Check(std::move(exec.elements[i]));
    } else {
      Error e = exec.type == Reply::Type::kError ? ServerError(std::move(exec.str))
                : exec.type == Reply::Type::kNil
                    ? MakeFailure(FailureKind::kServer, std::string(kTxFailed))
                    : MakeFailure(FailureKind::kProtocol, "redis: EXEC reply does not match");
      for (size_t i = 0; i < u.items.size(); ++i) *u.items[i].result = queued[i] ? *queued[i] : e;
      note(e);
    }
  }
  if (redirect) return Follow(ctx, topology, u, *redirect);
  if (first_error && IsRetryable(*first_error)) {
    u.addr.clear();
    u.asking = false;
    return Next::kBackoff;
  }
  return Next::kDone;
}

// Runs the units that go to `addr` on one connection, in one batch.
void RunGroup(const Context& ctx, Topology& topology, const std::string& addr, const std::vector<Unit*>& units,
              std::vector<Unit*>& again, bool& backoff) {
  const auto fail_all = [&](const Error& e) {
    if (IsRetryable(e)) topology.NodeFailed(ctx, addr);
    for (Unit* u : units) {
      if (OnFailure(*u, e) == Next::kBackoff) {
        again.push_back(u);
        backoff = true;
      }
    }
  };
  std::vector<const Command*> batch;
  for (const Unit* u : units) {
    if (u->asking) batch.push_back(&kAsking);
    if (u->tx) batch.push_back(&kMulti);
    for (const auto& it : u->items) batch.push_back(it.cmd);
    if (u->tx) batch.push_back(&kExec);
  }
  auto pool = topology.PoolFor(addr);
  if (!pool) return fail_all(pool.error());
  auto replies = [&]() -> Result<std::vector<Reply>> {
    // The connection goes back before redirections are followed: a reload
    // of the slot map takes one of another node.
    auto lease = (*pool)->Get(ctx);
    if (!lease) return lease.error();
    return (*lease)->DoBatch(batch, ctx.Deadline());
  }();
  if (!replies) return fail_all(replies.error());

  size_t pos = 0;
  for (Unit* u : units) {
    switch (Settle(ctx, topology, *u, *replies, pos)) {
      case Next::kDone: break;
      case Next::kBackoff: backoff = true; [[fallthrough]];
      case Next::kNow: again.push_back(u);
    }
  }
}

void Sleep(const Context& ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  std::this_thread::sleep_until(until);
}

}  // namespace

void Execute(const Context& ctx, Topology& topology, const Options& opts, std::vector<Unit>& units) {
  std::vector<Unit*> pending;
  for (Unit& u : units) {
    u.addr.clear();
    u.asking = false;
    pending.push_back(&u);
  }
  for (int attempt = 0; !pending.empty(); ++attempt) {
    if (auto err = ctx.Err()) {
      // A first attempt that never ran reports the context; later ones keep
      // the failure that made them retry.
      if (attempt == 0)
        for (Unit* u : pending) SetAll(*u, *err);
      return;
    }
    std::vector<Unit*> again;
    bool backoff = false;
    std::map<std::string, std::vector<Unit*>> groups;  // by node, in a fixed order
    for (Unit* u : pending) {
      if (u->addr.empty()) {
        auto addr = topology.AddrFor(ctx, u->slot);
        if (!addr) {
          if (OnFailure(*u, addr.error()) == Next::kBackoff) {
            again.push_back(u);
            backoff = true;
          }
          continue;
        }
        u->addr = std::move(*addr);
      }
      groups[u->addr].push_back(u);
    }
    for (const auto& [addr, group] : groups) RunGroup(ctx, topology, addr, group, again, backoff);

    if (attempt >= opts.max_retries) return;
    if (backoff) Sleep(ctx, Backoff(opts, attempt));
    pending = std::move(again);
  }
}

}  // namespace dravik::service::redisdb::internal
