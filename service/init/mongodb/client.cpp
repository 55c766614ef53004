/*
 * Builds the process's MongoDB client. URIFor parses the configured address into a libmongoc URI
 * and overwrites its pool size, heartbeat, idle time and serverSelectionTryOnce options from the
 * settings. NewMongoDB reads the pool size and heartbeat back from that URI, creates an
 * internal::Pool with them, wraps the pool in a Client and hands it to init::CloseAndPing. A
 * Client and every Collection it makes share that one pool: Ping, DropDatabase and RunOn each
 * borrow a libmongoc client through Pool::Run for the length of a single call.
 */
#include "service/init/mongodb/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "service/init/mongodb/error.h"
#include "service/init/mongodb/internal/collection.h"
#include "service/init/mongodb/internal/driver.h"
#include "service/init/mongodb/internal/pool.h"
#include "service/init/mongodb/internal/uri.h"
#include "service/logger/logger.h"

namespace dravik::service::mongodb {
namespace {

// libmongoc refuses a heartbeatFrequencyMS below this (and keeps the old value).
constexpr int32_t kMinHeartbeatMS = 500;
// libmongoc's own pool size, used for PoolSize 0 (libmongoc would make it 1).
constexpr int32_t kDefaultPoolSize = 100;
constexpr int64_t kMillisPerSecond = 1000;

// Caps an unsigned value at INT32_MAX so it fits libmongoc's int32 options: 65535 s * 1000 =
// 65535000 passes unchanged, while UINT64_MAX becomes 2147483647.
int32_t ClampInt32(uint64_t v) {
  return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}

Error OptionError(const char* option, int32_t value) {
  return errors::Errorf("mongo: cannot set %s to %d", option, value);
}

Result<void> SetOption(mongoc_uri_t* uri, const char* option, int32_t value) {
  if (!mongoc_uri_set_option_as_int32(uri, option, value)) return OptionError(option, value);
  return {};
}

Result<void> SetOption(mongoc_uri_t* uri, const char* option, bool value) {
  // The bool is reported as 1 or 0 so both overloads share the %d message.
  if (!mongoc_uri_set_option_as_bool(uri, option, value)) return OptionError(option, value ? 1 : 0);
  return {};
}

}  // namespace

Collection::Collection(std::shared_ptr<internal::Pool> pool, std::string database, std::string name)
    : pool_(std::move(pool)), database_(std::move(database)), name_(std::move(name)) {}

namespace internal {

Result<void> RunOn(const Context& ctx, const Collection& coll,
                   const std::function<Result<void>(mongoc_collection_t*)>& fn) {
  return coll.pool()->Run(ctx, [&](mongoc_client_t* client) {
    // The collection handle is made from the borrowed client on each call and is destroyed by
    // CollectionPtr when fn returns, so fn must not keep it.
    CollectionPtr c(mongoc_client_get_collection(client, coll.database().c_str(), coll.name().c_str()));
    return fn(c.get());
  });
}

}  // namespace internal

mongodb::Collection Client::Collection(std::string database, std::string name) const {
  return mongodb::Collection(pool_, std::move(database), std::move(name));
}

namespace {

// `command` on `database`, within the context's deadline.
Result<void> Command(internal::Pool& pool, const Context& ctx, std::string_view database, const bson_t& command) {
  return pool.Run(ctx, [&](mongoc_client_t* client) -> Result<void> {
    auto opts = internal::NewBson();
    // If the deadline cannot be appended, the call ends before any command is sent.
    if (auto r = internal::AppendDeadline(ctx, *opts); !r) return r;
    internal::Reply reply;
    bson_error_t err;
    // The string_view is copied into a std::string to get a null-terminated name; the reply is
    // discarded, and only success or the driver's error is returned.
    if (!mongoc_client_command_with_opts(client, std::string(database).c_str(), &command, nullptr, opts.get(),
                                         reply.out(), &err))
      return FromBsonError(err);
    return {};
  });
}

}  // namespace

Result<void> Client::Ping(const Context& ctx) const {
  auto cmd = internal::NewBson();
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  return Command(*pool_, ctx, "admin", *cmd);
}

Result<void> Client::DropDatabase(const Context& ctx, std::string_view database) const {
  auto cmd = internal::NewBson();
  BSON_APPEND_INT32(cmd.get(), "dropDatabase", 1);
  return Command(*pool_, ctx, database, *cmd);
}

Result<void> Client::Close() { return pool_->Close(); }

namespace internal {

Result<UriPtr> URIFor(const config::Mongo& c) {
  internal::InitDriver();
  bson_error_t err;
  internal::UriPtr uri(mongoc_uri_new_with_error(c.Addr.c_str(), &err));
  if (!uri) return FromBsonError(err);
  // The interval is widened to 64 bits before multiplying, so 65535 * 1000 cannot overflow; the
  // result is then raised to libmongoc's minimum, so 0 s gives 500 ms and 10 s gives 10000 ms.
  const int32_t heartbeat = std::max(kMinHeartbeatMS, ClampInt32(uint64_t{c.HeartbeatInterval} * kMillisPerSecond));
  // PoolSize 0 becomes 100; any other value is clamped, so UINT64_MAX gives INT32_MAX.
  const int32_t pool_size = c.PoolSize == 0 ? kDefaultPoolSize : ClampInt32(c.PoolSize);
  // Every SetOption in the braced list runs before the loop checks the results, and each one
  // overrides any value that came in the address; the first failure found is returned.
  for (auto r :
       {SetOption(uri.get(), MONGOC_URI_MAXPOOLSIZE, pool_size),
        SetOption(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, heartbeat),
        SetOption(uri.get(), MONGOC_URI_MAXIDLETIMEMS, ClampInt32(uint64_t{c.MaxConnIdleTime} * kMillisPerSecond)),
        SetOption(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false)})
    if (!r) return r.error();
  return uri;
}

}  // namespace internal

init::Opened<std::shared_ptr<Client>> NewMongoDB(const config::Mongo& c) {
  // Used for URI and pool failures: it returns no client and no clean-up, with the cause wrapped
  // in kConnectError.
  auto connect_error = [](const Error& cause) {
    return init::Opened<std::shared_ptr<Client>>{
        .client = nullptr, .cleanup = nullptr, .error = errors::Wrap(cause, Sprintf(kConnectError, cause))};
  };
  auto uri = internal::URIFor(c);
  if (!uri) return connect_error(uri.error());
  // Reads back the values URIFor has just set; the fallbacks apply only if an option is absent.
  const int32_t pool_size = mongoc_uri_get_option_as_int32(uri->get(), MONGOC_URI_MAXPOOLSIZE, kDefaultPoolSize);
  const int32_t heartbeat =
      mongoc_uri_get_option_as_int32(uri->get(), MONGOC_URI_HEARTBEATFREQUENCYMS, kMinHeartbeatMS);
  // max_idle is taken straight from the setting in seconds, matching the maxIdleTimeMS set in the
  // URI; 0 is passed through unchanged.
  internal::PoolOptions options{.max_size = static_cast<size_t>(pool_size),
                                .max_idle = std::chrono::seconds(c.MaxConnIdleTime),
                                .heartbeat = std::chrono::milliseconds(heartbeat)};
  auto pool = internal::Pool::New(std::move(*uri), std::move(options));
  if (!pool) return connect_error(pool.error());
  auto client = std::make_shared<Client>(std::move(*pool));

  return init::CloseAndPing<Client>(std::move(client), kCloseError, kPingError);
}

}  // namespace dravik::service::mongodb
