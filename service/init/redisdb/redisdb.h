// NewRedisDB: builds the process's Redis client (one node or a cluster, as
// the settings say), pings it, and returns it with the clean-up that closes
// it. Called once at start-up; the client it returns serves every thread.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/init/connector.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/options.h"

namespace dravik::service::redisdb {

// The service's options for `c`: its password and pool size, the defaults otherwise.
Options OptionsFor(const config::Redis& c);

// Cluster over all of Addrs when Type is "CLUSTER" in any letter case, else
// the first of Addrs. A failed PING returns no client, the clean-up and
// "Redis客户端Ping错误: %+v"; a single node without an address returns
// only an error.
init::Opened<std::shared_ptr<Client>> NewRedisDB(const config::Redis& c);

}  // namespace dravik::service::redisdb
