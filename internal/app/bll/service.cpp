/*
 * Connects the statistics computation to the workflow engine. JobHandler registers a worker of
 * type kJobType whose callback is handleJob, and handleJob runs each job through
 * service::flow::Flow with computeStatistics as the body, reading worksheet records through the
 * Redis-backed record cache.
 */
#include "internal/app/bll/service.h"

#include "internal/app/bll/statistics.h"
#include "service/flow/flow.h"
#include "service/init/cache/table/table.h"
#include "service/logger/stdlog.h"

namespace dravik::internal::app::bll {

namespace {
// Each job's commands to the engine must be done within this.
constexpr auto kJobDeadline = std::chrono::seconds(60);
}  // namespace

service::Result<void> Stats::JobHandler() const {
  service::zeebe::JobWorkerOptions options;
  options.job_type = std::string(kJobType);
  auto worker = StatsModel.ZBClient->NewJobWorker(
      options,
      [this](service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) { handleJob(client, job); });
  if (!worker) return worker.error();
  return {};
}

void Stats::handleJob(service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) const {
  // The deadline bounds the job's engine commands and platform calls; calling cancel after Flow
  // returns releases the context.
  auto [ctx, cancel] = Context::Background().WithTimeout(kJobDeadline).WithCancel();
  service::logger::StdPrintf("handleJob: %+v \n", client);
  service::logger::StdPrintf("job: %+v \n", job);
  // The scope holds references to ctx and job, so it must live only for this call.
  const JobScope scope{ctx, job, *APIClient, service::clock::RealClock(),
                       [this](const Context& c, std::string_view project, std::string_view id, Value& out) {
                         return service::cache::table::Get(c, *StatsModel.RedisDB, *StatsModel.DB, project, id, out);
                       }};
  service::flow::Flow(ctx, client, job, *APIClient, [&](const std::string& projectID, const Value& data) {
    return computeStatistics(scope, projectID, data);
  });
  cancel();
}

}  // namespace dravik::internal::app::bll
