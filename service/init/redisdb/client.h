// redisdb::Client: one interface over a single Redis node or a Redis cluster.
// One Client serves the whole process and is safe for concurrent use;
// pipelines are not shared: each caller makes and executes its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dravik::service::redisdb {

// The nil reply: the key or hash field does not exist. Callers test it with
// `err.Is(Nil())`; its text is "redis: nil". Made on first use; every call
// gives the same error.
const Error& Nil();

// An expiration of -1 keeps the key's time to live (KEEPTTL).
inline constexpr std::chrono::nanoseconds KeepTTL{-1};

// A command argument: texts and byte strings unchanged, integers in decimal.
class Arg {
 public:
  // Implicit on purpose: commands are written as lists of their words.
  Arg(std::string_view s) : s_(s) {}
  Arg(const std::string& s) : s_(s) {}
  Arg(const char* s) : s_(s) {}
  Arg(int64_t v) : s_(std::to_string(v)) {}
  Arg(int v) : s_(std::to_string(v)) {}
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Field and value pairs, in order.
using FieldValues = std::vector<std::pair<std::string, Arg>>;

// One RESP reply.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// A command queued on a pipeline; its outcome is known once the pipeline ran.
class Cmd {
 public:
  virtual ~Cmd() = default;
  // The reply, the nil reply as Nil(), a server error reply or a transport error.
  virtual Result<Reply> result() const = 0;
};

// Commands queued and sent together by Exec. A transactional pipeline wraps
// them in MULTI/EXEC (in cluster mode one transaction per hash slot).
class Pipeliner {
 public:
  virtual ~Pipeliner() = default;
  // Queues one command (name and arguments); the handle's result is set by Exec.
  virtual std::shared_ptr<const Cmd> Do(std::vector<std::string> args) = 0;
  // Sends what is queued; the error of the first command that failed, if any.
  virtual Result<void> Exec(const Context& ctx) = 0;

  std::shared_ptr<const Cmd> HSetNX(std::string_view key, std::string_view field, const Arg& value);
  std::shared_ptr<const Cmd> HMSet(std::string_view key, const FieldValues& values);
  std::shared_ptr<const Cmd> HSet(std::string_view key, const FieldValues& values);
  std::shared_ptr<const Cmd> HGet(std::string_view key, std::string_view field);
  std::shared_ptr<const Cmd> Get(std::string_view key);
  std::shared_ptr<const Cmd> Del(const std::vector<std::string>& keys);
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<int64_t> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key) = 0;
  // One entry per field, in field order; nothing for a missing field.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, std::string_view key,
                                                                const std::vector<std::string>& fields) = 0;
  virtual Result<bool> HMSet(const Context& ctx, std::string_view key, const FieldValues& values) = 0;
  virtual Result<int64_t> HSet(const Context& ctx, std::string_view key, const FieldValues& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field, const Arg& value) = 0;
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
  // SET with EX (whole seconds), PX (otherwise), KEEPTTL (-1) or no expiry (0); the status text.
  virtual Result<std::string> Set(const Context& ctx, std::string_view key, const Arg& value,
                                  std::chrono::nanoseconds expiration) = 0;
  // SETNX when the expiration is 0, else SET NX with the expiration as for Set.
  virtual Result<bool> SetNX(const Context& ctx, std::string_view key, const Arg& value,
                             std::chrono::nanoseconds expiration) = 0;
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
};

}  // namespace dravik::service::redisdb
