// Pool: the libmongoc client pool behind a Client and its Collections.
// Owns the pool; safe for use by any number of threads at once. Calls run
// under a shared lock, Close under an exclusive one, so Close waits for the
// calls in flight and later calls fail with "client is disconnected".
#pragma once

#include <functional>
#include <shared_mutex>

#include "service/errors/errors.h"
#include "service/init/mongodb/internal/handles.h"

namespace dravik::service::mongodb::internal {

class Pool {
 public:
  explicit Pool(PoolPtr pool) : pool_(std::move(pool)) {}

  // Runs `fn` with a client popped from the pool (waiting while all are in use).
  Result<> Run(const std::function<Result<>(mongoc_client_t*)>& fn) const;
  // Destroys the pool; the error when it was closed already.
  Result<> Close();

 private:
  mutable std::shared_mutex mu_;
  PoolPtr pool_;
};

}  // namespace dravik::service::mongodb::internal
