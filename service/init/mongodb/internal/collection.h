// RunOn: a call on one collection, on a client of its pool: the package's own way to reach
// libmongoc's collection handle, which its public headers keep out of sight. Any thread.
#pragma once

#include <functional>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/internal/handles.h"

namespace dravik::service::mongodb::internal {

// Runs `fn` with `coll` on a client taken from its pool for the call, waiting for one no
// longer than the context allows (Pool::Run); the handle is valid only within `fn`.
Result<void> RunOn(const Context& ctx, const Collection& coll,
                   const std::function<Result<void>(mongoc_collection_t*)>& fn);

}  // namespace dravik::service::mongodb::internal
