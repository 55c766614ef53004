// The flow job road: one activated workflow job from its custom headers and
// variables, through template resolution and the node's handler, to the
// complete-job or fail-job command. Runs on the engine client's handler
// threads, several jobs at once; it holds no state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/zeebe/job.h"
#include "service/util/json/value.h"

namespace dravik::service::flow {

// The node handler: called once per job with the project id and the resolved
// node configuration; an empty result files nothing.
using Handler = std::function<Result<json::Object>(const std::string& projectID, const Value& data)>;

// The fail command's own time when the job's context has less than this
// left or is done: a job must be failed also after its handling used up the
// deadline, or the engine hands it out again with its retries unchanged.
inline constexpr std::chrono::seconds kFailJobTimeout{10};

// Runs the road and reports the outcome: to the log, and on failure to the
// engine with the error text and one retry fewer, under `ctx` while it has
// kFailJobTimeout left, else under a fresh context of kFailJobTimeout.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Client& api,
          const Handler& handler);

// The road itself.
Result<void> flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Client& api,
                         const Handler& handler);

}  // namespace dravik::service::flow
