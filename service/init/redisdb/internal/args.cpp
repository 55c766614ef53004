/*
 * Turns the typed arguments of the client methods into the plain string vectors sent to the
 * server, with no state of their own.
 */
#include "service/init/redisdb/internal/args.h"

#include <algorithm>

namespace dravik::service::redisdb::internal {

using std::chrono::nanoseconds;

std::vector<std::string> ExpirationArgs(nanoseconds expiration) {
  using namespace std::chrono;
  // KeepTTL is tested before the non-positive case, so the sentinel is recognised wherever its
  // value falls.
  if (expiration == KeepTTL) return {"KEEPTTL"};
  if (expiration <= nanoseconds::zero()) return {};
  // 10s divides evenly by one second and gives EX 10; 1500ms does not and falls through to PX
  // 1500.
  if (expiration % seconds(1) == nanoseconds::zero()) return {"EX", std::to_string(expiration / seconds(1))};
  // Division truncates, so 10us gives 0 milliseconds, raised to 1, and 1001500us gives 1001.
  return {"PX", std::to_string(std::max<int64_t>(1, expiration / milliseconds(1)))};
}

Command SetCommand(std::string_view key, const Arg& value, nanoseconds expiration, bool nx) {
  // Only a zero expiration takes SETNX, which replies 1 or 0; any other value, even a negative
  // one, takes SET with NX last, which replies OK or nil.
  if (nx && expiration == nanoseconds::zero()) return {"SETNX", std::string(key), value.str()};
  Command cmd{"SET", std::string(key), value.str()};
  for (auto& a : ExpirationArgs(expiration)) cmd.push_back(std::move(a));
  if (nx) cmd.emplace_back("NX");
  return cmd;
}

Command HashSetCommand(std::string_view name, std::string_view key, const FieldValues& values) {
  Command cmd{std::string(name), std::string(key)};
  cmd.reserve(2 + 2 * values.size());
  for (const auto& [field, value] : values) {
    cmd.push_back(field);
    cmd.push_back(value.str());
  }
  return cmd;
}

Command KeysCommand(std::string_view name, const std::vector<std::string>& keys) {
  Command cmd{std::string(name)};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  return cmd;
}

Command FieldsCommand(std::string_view name, std::string_view key, const std::vector<std::string>& fields) {
  Command cmd{std::string(name), std::string(key)};
  cmd.insert(cmd.end(), fields.begin(), fields.end());
  return cmd;
}

}  // namespace dravik::service::redisdb::internal
