/*
 * Gives the shared nil error and the typed Pipeliner helpers. Each helper builds one Redis command
 * as a list of words and queues it through the implementation's Do, so every pipeline gets the
 * helpers without defining them. The handle that comes back has its result only once Exec has run.
 */
#include "service/init/redisdb/client.h"

#include "service/init/redisdb/internal/args.h"

namespace dravik::service::redisdb {

const Error& Nil() {
  // A function-local static is built once, on the first call, and every call returns the same
  // object.
  static const Error e = errors::Plain("redis: nil");
  return e;
}

// The typed helpers of every pipeline build the same commands as the client.

std::shared_ptr<const Cmd> Pipeliner::HSetNX(std::string_view key, std::string_view field, const Arg& value) {
  // The value is sent as Arg::str, so integers go as decimal text.
  return Do({"HSETNX", std::string(key), std::string(field), value.str()});
}

std::shared_ptr<const Cmd> Pipeliner::HMSet(std::string_view key, const FieldValues& values) {
  // HMSET and HSET share one builder and differ only in the command name; the server answers OK to
  // the first and the count of new fields to the second.
  return Do(internal::HashSetCommand("HMSET", key, values));
}

std::shared_ptr<const Cmd> Pipeliner::HSet(std::string_view key, const FieldValues& values) {
  return Do(internal::HashSetCommand("HSET", key, values));
}

std::shared_ptr<const Cmd> Pipeliner::HGet(std::string_view key, std::string_view field) {
  return Do({"HGET", std::string(key), std::string(field)});
}

std::shared_ptr<const Cmd> Pipeliner::Get(std::string_view key) { return Do({"GET", std::string(key)}); }

std::shared_ptr<const Cmd> Pipeliner::Del(const std::vector<std::string>& keys) {
  // All keys go in one DEL command.
  return Do(internal::KeysCommand("DEL", keys));
}

}  // namespace dravik::service::redisdb
