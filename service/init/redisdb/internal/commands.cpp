/*
 * Turns client calls into queued commands and runs them through a topology. Each call or pipeline
 * entry becomes a CmdImpl. Run has each one Plan its parts, which in a cluster splits DEL, EXISTS,
 * TOUCH and UNLINK by key slot. It packs the parts into units, hands them to Execute, then has
 * each command Finish by folding its parts' results into one. The typed methods check the reply's
 * type with ToInt, ToText or ToBool, and a pipeline only queues commands until Exec runs them all
 * in one Run.
 */
#include "service/init/redisdb/internal/commands.h"

#include <algorithm>
#include <array>

#include "service/init/redisdb/internal/failure.h"
#include "service/init/redisdb/slot.h"
#include "service/util/strings/strings.h"

namespace dravik::service::redisdb {

namespace internal {
namespace {

using std::chrono::nanoseconds;
using Type = Reply::Type;

// Commands whose first argument is not a key: they go to any node.
constexpr std::array<std::string_view, 14> kKeyless = {"CLIENT", "CLUSTER",  "COMMAND", "CONFIG", "DBSIZE",
                                                       "ECHO",   "FLUSHALL", "FLUSHDB", "INFO",   "LASTSAVE",
                                                       "PING",   "ROLE",     "SCRIPT",  "TIME"};
// Commands whose arguments are all keys and whose replies add up.
constexpr std::array<std::string_view, 4> kSummed = {"DEL", "EXISTS", "TOUCH", "UNLINK"};

// Linear search; the name lists hold at most 14 entries.
template <size_t N>
bool In(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNil: return "nil";
    case Type::kString: return "string";
    case Type::kStatus: return "status";
    case Type::kInteger: return "integer";
    case Type::kArray: return "array";
    case Type::kError: return "error";
  }
  return "unknown";
}

Error Unexpected(const Reply& r) {
  return MakeFailure(FailureKind::kProtocol, Sprintf("redis: unexpected reply type %s", TypeName(r.type)));
}

// Every command starts with this result, so one that is never run reports a usage error instead of
// an empty reply.
Result<Reply> NotRun() { return MakeFailure(FailureKind::kUsage, "redis: command not executed"); }

Result<int64_t> ToInt(Result<Reply> r) {
  if (!r) return r.error();
  if (r->type != Type::kInteger) return Unexpected(*r);
  return r->integer;
}

// Text and status replies (a command's nil reply is Nil() already).
Result<std::string> ToText(Result<Reply> r) {
  if (!r) return r.error();
  if (r->type != Type::kString && r->type != Type::kStatus) return Unexpected(*r);
  return std::move(r->str);
}

// 1/0 from SETNX and HSETNX, "OK" from HMSET and SET NX, nil when SET NX did not set.
Result<bool> ToBool(Result<Reply> r) {
  if (!r) {
    // Finish turns a nil reply into Nil(), so a SET NX that did not set arrives here as that error
    // and becomes false.
    if (r.error().Is(Nil())) return false;
    return r.error();
  }
  switch (r->type) {
    case Type::kInteger: return r->integer == 1;
    case Type::kStatus: return r->str == "OK";
    default: return Unexpected(*r);
  }
}

// Queues commands and sends them all in one Run; a pipeline made by TxPipeline wraps them in
// MULTI/EXEC.
class PipelineImpl final : public Pipeliner {
 public:
  PipelineImpl(std::shared_ptr<CommandClient> client, bool tx) : client_(std::move(client)), tx_(tx) {}

  std::shared_ptr<const Cmd> Do(std::vector<std::string> args) override {
    auto cmd = std::make_shared<CmdImpl>(std::move(args));
    queue_.push_back(cmd);
    return cmd;
  }

  Result<void> Exec(const Context& ctx) override {
    // A moved-from vector is left valid but not promised empty, hence the clear that follows.
    auto cmds = std::move(queue_);
    queue_.clear();  // the pipeline may be used again
    if (cmds.empty()) return {};
    // Run reports nothing itself: the first command whose result is an error gives Exec's error,
    // while every command keeps its own result for the caller.
    client_->Run(ctx, cmds, tx_);
    for (const auto& c : cmds)
      if (auto r = c->result(); !r) return r.error();
    return {};
  }

 private:
  std::shared_ptr<CommandClient> client_;  // kept alive while the pipeline is
  const bool tx_;
  std::vector<std::shared_ptr<CmdImpl>> queue_;
};

}  // namespace

CmdImpl::CmdImpl(Command args) : args_(std::move(args)), result_(NotRun()) {}

// Consumes args_, so a command is planned once. In a cluster, exists {a}1 {b}1 {a}2 becomes exists
// {a}1 {a}2 for the slot of {a} and exists {b}1 for the slot of {b}, with parts in order of their
// first key. The name keeps its original case; the upper-cased copy serves only the lookups.
void CmdImpl::Plan(bool cluster) {
  parts_.clear();
  // With no parts, Run sends nothing for this command and Finish leaves this error in place.
  if (args_.empty()) {
    result_ = MakeFailure(FailureKind::kUsage, "redis: empty command");
    return;
  }
  const std::string name = strings::ToUpperASCII(args_[0]);
  // More than two arguments means more than one key; a single-key DEL takes the whole-command path
  // below.
  if (cluster && In(kSummed, name) && args_.size() > 2) {
    // Keys of different slots cannot go in one command: one part per slot.
    for (size_t i = 1; i < args_.size(); ++i) {
      const int slot = KeySlot(args_[i]);
      auto it = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return p.slot == slot; });
      if (it == parts_.end()) it = parts_.insert(parts_.end(), Part{{args_[0]}, slot, NotRun()});
      it->args.push_back(std::move(args_[i]));
    }
  } else {
    // Keyless commands and single-node mode go to any node; others route by their first argument,
    // so ECHO {a} is not routed while GET {a}1 goes to the slot of {a}.
    const int slot = cluster && args_.size() >= 2 && !In(kKeyless, name) ? KeySlot(args_[1]) : kAnySlot;
    parts_.push_back(Part{std::move(args_), slot, NotRun()});
  }
  args_.clear();
}

void CmdImpl::Finish() {
  if (parts_.empty()) return;
  if (parts_.size() == 1) {
    result_ = std::move(parts_.front().result);
    if (result_ && result_->type == Type::kNil) result_ = Nil();
  } else {
    // DEL replies 1 and 2 give 3; the first part that failed or did not reply with an integer
    // replaces the sum with its error and stops the loop.
    Reply sum;
    sum.type = Type::kInteger;
    result_ = sum;
    for (auto& p : parts_) {
      auto n = ToInt(std::move(p.result));
      if (!n) {
        result_ = n.error();
        break;
      }
      result_->integer += *n;
    }
  }
  parts_.clear();
}

CommandClient::CommandClient(std::unique_ptr<Topology> topology, Options opts, bool cluster)
    : topology_(std::move(topology)), opts_(std::move(opts)), cluster_(cluster) {}

// Units hold pointers into each command's parts, so no part may be added or moved between Plan and
// Finish. Outside a transaction each part is its own unit. In a transaction, parts of one slot
// share a unit, and in single-node mode every part uses kAnySlot and so forms one MULTI/EXEC.
void CommandClient::Run(const Context& ctx, const std::vector<std::shared_ptr<CmdImpl>>& cmds, bool tx) {
  std::vector<Unit> units;
  std::vector<int> unit_slots;  // a transaction per slot in a cluster
  for (const auto& c : cmds) {
    c->Plan(cluster_);
    for (auto& p : c->parts()) {
      const Unit::Item item{&p.args, &p.result};
      if (tx) {
        const int slot = cluster_ ? p.slot : kAnySlot;
        // unit_slots runs parallel to units and is only filled in transactions, so the index found
        // here picks the unit for that slot.
        const auto it = std::find(unit_slots.begin(), unit_slots.end(), slot);
        if (it != unit_slots.end()) {
          units[it - unit_slots.begin()].items.push_back(item);
          continue;
        }
        unit_slots.push_back(slot);
      }
      Unit u;
      u.items.push_back(item);
      u.tx = tx;
      u.slot = p.slot;
      units.push_back(std::move(u));
    }
  }
  // A batch made only of empty commands has no units and contacts no node.
  if (!units.empty()) Execute(ctx, *topology_, opts_, units);
  for (const auto& c : cmds) c->Finish();
}

// A single command outside any transaction, run as a one-element batch.
Result<Reply> CommandClient::Do(const Context& ctx, Command args) {
  auto cmd = std::make_shared<CmdImpl>(std::move(args));
  Run(ctx, {cmd}, false);
  return cmd->result();
}

Result<void> CommandClient::Ping(const Context& ctx) {
  auto r = Do(ctx, {"PING"});
  if (!r) return r.error();
  return {};
}

Result<void> CommandClient::Close() { return topology_->Close(); }

Result<int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return ToInt(Do(ctx, KeysCommand("DEL", keys)));
}

Result<int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return ToInt(Do(ctx, KeysCommand("EXISTS", keys)));
}

Result<std::string> CommandClient::Get(const Context& ctx, std::string_view key) {
  return ToText(Do(ctx, {"GET", std::string(key)}));
}

Result<int64_t> CommandClient::HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return ToInt(Do(ctx, FieldsCommand("HDEL", key, fields)));
}

Result<std::string> CommandClient::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  return ToText(Do(ctx, {"HGET", std::string(key), std::string(field)}));
}

Result<std::map<std::string, std::string>> CommandClient::HGetAll(const Context& ctx, std::string_view key) {
  auto r = Do(ctx, {"HGETALL", std::string(key)});
  if (!r) return r.error();
  // An HGETALL reply alternates field and value, so an odd length is rejected; on a repeated
  // field, emplace keeps the first value.
  if (r->type != Type::kArray || r->elements.size() % 2 != 0) return Unexpected(*r);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < r->elements.size(); i += 2)
    out.emplace(std::move(r->elements[i].str), std::move(r->elements[i + 1].str));
  return out;
}

Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(const Context& ctx, std::string_view key,
                                                                     const std::vector<std::string>& fields) {
  auto r = Do(ctx, FieldsCommand("HMGET", key, fields));
  if (!r) return r.error();
  if (r->type != Type::kArray) return Unexpected(*r);
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    // Nil elements become nullopt, so the output keeps one entry per requested field, in request
    // order.
    if (e.type == Type::kNil)
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(std::move(e.str));
  }
  return out;
}

Result<bool> CommandClient::HMSet(const Context& ctx, std::string_view key, const FieldValues& values) {
  return ToBool(Do(ctx, HashSetCommand("HMSET", key, values)));
}

Result<int64_t> CommandClient::HSet(const Context& ctx, std::string_view key, const FieldValues& values) {
  return ToInt(Do(ctx, HashSetCommand("HSET", key, values)));
}

Result<bool> CommandClient::HSetNX(const Context& ctx, std::string_view key, std::string_view field, const Arg& value) {
  return ToBool(Do(ctx, {"HSETNX", std::string(key), std::string(field), value.str()}));
}

Result<std::string> CommandClient::Set(const Context& ctx, std::string_view key, const Arg& value,
                                       nanoseconds expiration) {
  return ToText(Do(ctx, SetCommand(key, value, expiration, false)));
}

Result<bool> CommandClient::SetNX(const Context& ctx, std::string_view key, const Arg& value, nanoseconds expiration) {
  // A zero expiration sends SETNX, answered 1 or 0; otherwise SET NX, answered OK or nil; ToBool
  // maps both to true or false.
  return ToBool(Do(ctx, SetCommand(key, value, expiration, true)));
}

std::unique_ptr<Pipeliner> CommandClient::Pipeline() {
  // shared_from_this requires this client to be owned by a shared_ptr already; the pipeline then
  // keeps it alive.
  return std::make_unique<PipelineImpl>(shared_from_this(), false);
}

std::unique_ptr<Pipeliner> CommandClient::TxPipeline() {
  return std::make_unique<PipelineImpl>(shared_from_this(), true);
}

}  // namespace internal

}  // namespace dravik::service::redisdb
