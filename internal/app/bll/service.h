// The statistics service record and the "StatisticsNode" worker: each job
// gets a 60-second context and runs the job road with the statistics
// computation. Built once by the wiring; handleJob runs on the engine
// client's handler threads, up to four jobs at once.
#pragma once

#include <memory>

#include "internal/app/model/model.h"
#include "service/api/client.h"
#include "service/init/zeebe/job.h"

namespace dravik::service::mq {
class MQ;
}  // namespace dravik::service::mq

namespace dravik::internal::app::bll {

inline constexpr std::string_view kJobType = "StatisticsNode";

struct Stats {
  model::Stats StatsModel;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;

  // Opens the "StatisticsNode" worker on the engine client with its defaults.
  service::Result<void> JobHandler() const;
  // One activated job: its deadline, the two diagnostic lines, the job road.
  void handleJob(service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) const;
};

}  // namespace dravik::internal::app::bll
