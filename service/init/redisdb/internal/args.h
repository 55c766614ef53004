// The arguments of the commands that the clients and every pipeline send, built in one place
// so that a pipeline sends what the client would. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/client.h"

namespace dravik::service::redisdb::internal {

using Command = std::vector<std::string>;

// The SET arguments for an expiration: EX and whole seconds when it is a
// positive whole number of seconds, PX and milliseconds (at least 1) when
// otherwise positive, KEEPTTL for KeepTTL, nothing otherwise (no expiry).
std::vector<std::string> ExpirationArgs(std::chrono::nanoseconds expiration);
// SET (or SETNX when the expiration is 0) as Set and SetNX send it.
Command SetCommand(std::string_view key, const Arg& value, std::chrono::nanoseconds expiration, bool nx);
// NAME key field value ... for HSET and HMSET.
Command HashSetCommand(std::string_view name, std::string_view key, const FieldValues& values);
// NAME k1 k2 ... for DEL and EXISTS.
Command KeysCommand(std::string_view name, const std::vector<std::string>& keys);
// NAME key f1 f2 ... for HDEL and HMGET.
Command FieldsCommand(std::string_view name, std::string_view key, const std::vector<std::string>& fields);

}  // namespace dravik::service::redisdb::internal
