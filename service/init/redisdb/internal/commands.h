// CommandClient: every Client method, pipelines and MULTI/EXEC pipelines,
// built once over a Topology; the single-node and cluster clients differ
// only in their topology and in whether commands are routed by slot.
// Safe for use by any number of threads; a pipeline belongs to one caller.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/internal/args.h"
#include "service/init/redisdb/internal/executor.h"

namespace dravik::service::redisdb::internal {

// A queued command, its parts (a multi-key command split by slot in a
// cluster) and, once run, its result.
class CmdImpl final : public Cmd {
 public:
  explicit CmdImpl(Command args);
  Result<Reply> result() const override { return result_; }

  // Splits the command for the mode; parts get their slots.
  void Plan(bool cluster);
  // Combines the parts' results: the one result (a nil reply as Nil()), or
  // the sum of integers.
  void Finish();

  struct Part {
    Command args;
    int slot = kAnySlot;
    Result<Reply> result;
  };
  std::vector<Part>& parts() { return parts_; }

 private:
  Command args_;
  std::vector<Part> parts_;
  Result<Reply> result_;
};

class CommandClient : public Client, public std::enable_shared_from_this<CommandClient> {
 public:
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Result<int64_t> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) override;
  Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field) override;
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, std::string_view key,
                                                        const std::vector<std::string>& fields) override;
  Result<bool> HMSet(const Context& ctx, std::string_view key, const FieldValues& values) override;
  Result<int64_t> HSet(const Context& ctx, std::string_view key, const FieldValues& values) override;
  Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field, const Arg& value) override;
  std::unique_ptr<Pipeliner> Pipeline() override;
  Result<std::string> Set(const Context& ctx, std::string_view key, const Arg& value,
                          std::chrono::nanoseconds expiration) override;
  Result<bool> SetNX(const Context& ctx, std::string_view key, const Arg& value,
                     std::chrono::nanoseconds expiration) override;
  std::unique_ptr<Pipeliner> TxPipeline() override;

  // Any command, routed by its first argument after the name.
  Result<Reply> Do(const Context& ctx, Command args);
  Result<void> Ping(const Context& ctx);
  // Closes every node's connections; later commands fail. An error when
  // closed already.
  Result<void> Close();

  // Runs queued commands as a pipeline (tx: MULTI/EXEC, one per slot in a cluster).
  void Run(const Context& ctx, const std::vector<std::shared_ptr<CmdImpl>>& cmds, bool tx);

 protected:
  CommandClient(std::unique_ptr<Topology> topology, Options opts, bool cluster);
  Topology* topology() const { return topology_.get(); }

 private:
  std::unique_ptr<Topology> topology_;
  const Options opts_;
  const bool cluster_;
};

}  // namespace dravik::service::redisdb::internal
