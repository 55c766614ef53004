// Client and Collection: the process's MongoDB client over a pool of
// libmongoc clients, and the handle of one collection in it; NewMongoDB
// opens the client from the Mongo settings. Both are safe for use by any
// number of threads at once; a Collection shares its client's pool and
// stays valid (failing with "client is disconnected") after the client is
// closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/connector.h"

namespace dravik::service::mongodb {

namespace internal {
class Pool;
}  // namespace internal

inline constexpr std::string_view kConnectError = "创建Mongo客户端错误: %+v";
inline constexpr std::string_view kPingError = "Mongo客户端Ping错误: %+v";
inline constexpr std::string_view kCloseError = "mongo close error: %s";

// A collection named within a database named by the caller.
class Collection {
 public:
  Collection(std::shared_ptr<internal::Pool> pool, std::string database, std::string name);

  const std::string& database() const { return database_; }
  const std::string& name() const { return name_; }
  // The client's pool, for the package's own calls (internal/collection.h runs them).
  const std::shared_ptr<internal::Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<internal::Pool> pool_;
  std::string database_;
  std::string name_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}

  mongodb::Collection Collection(std::string database, std::string name) const;

  // The server's answer to {"ping": 1} on "admin", with no read preference.
  Result<void> Ping(const Context& ctx) const;
  // Drops a database (tests clean up with it).
  Result<void> DropDatabase(const Context& ctx, std::string_view database) const;
  // Releases the pool once the calls in flight have ended; fails with
  // "client is disconnected" when it was released already.
  Result<void> Close();

 private:
  std::shared_ptr<internal::Pool> pool_;
};

// Parses the URI and creates the pool ("创建Mongo客户端错误: %+v": no
// client, no clean-up), then pings with no deadline ("Mongo客户端Ping错误:
// %+v": no client, but the clean-up that releases the pool). The clean-up
// logs "mongo close error: %s" when the client was released already.
// Server selection for the ping waits up to the URI's
// serverSelectionTimeoutMS (libmongoc's default 30 s). The pool holds at
// most maxPoolSize clients; one idle longer than MaxConnIdleTime (0: no
// limit) is destroyed with its connections when a call next takes a client
// or the pool's thread next checks the servers, which it does every
// HeartbeatInterval (500 ms at least) on a connection of its own per
// server; after a check in which a server stopped answering (or answered
// from another process or connection: it went away and came back), the
// clients made before it are destroyed once idle.
init::Opened<std::shared_ptr<Client>> NewMongoDB(const config::Mongo& c);

}  // namespace dravik::service::mongodb
