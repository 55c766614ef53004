/*
 * Turns the service's Redis settings into a client: cluster or single node by Type, then
 * CloseAndPing pings it and supplies the clean-up.
 */
#include "service/init/redisdb/redisdb.h"

#include "service/init/redisdb/redis_client.h"
#include "service/logger/logger.h"

namespace dravik::service::redisdb {
namespace {

constexpr std::string_view kPingError = "Redis客户端Ping错误: %+v";
constexpr std::string_view kCloseError = "redis close error: %s";
constexpr std::string_view kNoAddress = "redis: no address for a single node";

}  // namespace

Options OptionsFor(const config::Redis& c) {
  Options o;
  o.password = c.Password;
  o.pool_size = static_cast<int>(c.PoolSize);
  return o;
}

init::Opened<std::shared_ptr<Client>> NewRedisDB(const config::Redis& c) {
  std::shared_ptr<internal::CommandClient> client;
  if (IsClusterType(c.Type)) {
    client = RedisClusterClient::New(c.Addrs, OptionsFor(c));
  } else {
    // Checked before building, since front() on an empty vector is undefined; an empty cluster
    // seed list instead shows up as the ping error.
    if (c.Addrs.empty()) return {.client = nullptr, .cleanup = nullptr, .error = errors::New(kNoAddress)};
    client = RedisClient::New(c.Addrs.front(), OptionsFor(c));
  }
  return init::CloseAndPing<Client>(std::move(client), kCloseError, kPingError);
}

}  // namespace dravik::service::redisdb
