// The store handle: the three store clients of the statistics service. Built
// once by the wiring and only read afterwards, from any thread; it refers to
// the clients, which the wiring owns.
#pragma once

#include <memory>

#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/client.h"

namespace dravik::internal::app::model {

struct Stats {
  std::shared_ptr<service::mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;
};

}  // namespace dravik::internal::app::model
