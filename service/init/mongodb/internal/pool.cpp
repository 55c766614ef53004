#include "service/init/mongodb/internal/pool.h"

#include <mutex>

#include "service/init/mongodb/error.h"

namespace dravik::service::mongodb::internal {

Result<> Pool::Run(const std::function<Result<>(mongoc_client_t*)>& fn) const {
  std::shared_lock lock(mu_);
  if (!pool_) return errors::Plain(std::string(kClientDisconnected));
  PooledClient client(pool_.get());
  return fn(client.get());
}

Result<> Pool::Close() {
  std::unique_lock lock(mu_);
  if (!pool_) return errors::Plain(std::string(kClientDisconnected));
  pool_.reset();
  return {};
}

}  // namespace dravik::service::mongodb::internal
