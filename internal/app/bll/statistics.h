// The statistics computation of one "StatisticsNode" job: the resolved node
// settings are decoded, the query prepared, and the chosen statistic computed
// through the platform's services. Runs on the job's handler thread; shares
// only the API client and the store clients, which are safe for concurrent use.
#pragma once

#include <string>

#include "internal/app/bll/schema.h"
#include "internal/app/model/entity/entity.h"
#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/zeebe/job.h"
#include "service/util/clock/clock.h"
#include "service/util/json/value.h"
#include "service/util/timex/timex.h"

namespace dravik::internal::app::bll {

using service::Context;
using service::Error;
using service::Result;
using service::Value;
namespace json = service::json;
namespace entity = model::entity;

inline constexpr std::string_view kAssetStats = "资产相关统计";
inline constexpr std::string_view kAlarmStats = "报警相关统计";
inline constexpr std::string_view kWorksheetStats = "工作表相关统计";

// What one job's computation may use.
struct JobScope {
  const Context& ctx;                       // the job's context (its 60-second deadline)
  const service::zeebe::ActivatedJob& job;  // for the process id in log lines
  service::api::Client& api;
  // The clock that reference instants and calendar bounds read.
  const service::clock::Clock& clock = service::clock::RealClock();
  // Reads worksheet records through the record cache.
  TableReader tables = {};
};

// The node handler: a result map with at most "results" and "count".
Result<json::Object> computeStatistics(const JobScope& scope, const std::string& projectID, const Value& data);

// What a statistic kind computes: the platform's reply, and whether it is the data service's
// history computation (filed under "results").
struct KindResult {
  Value result;
  bool isHistory = false;
};

// One statistic kind, chosen by `selectType`. It may change `settings` (the worksheet kind
// resolves the filter's time settings in place) and writes the frame's headers into `headerMap`.
using KindHandler = Result<KindResult> (*)(const JobScope& scope, entity::ExtFlowSettings& settings,
                                           service::api::Headers& headerMap, const std::string& projectID);

// The alarm kind: the warning service's reply to the query.
Result<KindResult> handleAlarmStats(const JobScope& scope, entity::ExtFlowSettings& settings,
                                    service::api::Headers& headerMap, const std::string& projectID);

// The asset kind: the project's assets, then the history computations of `queryCompute` with
// the asset ids and their time windows as conditions (a history); the asset list when there is
// nothing to compute.
Result<KindResult> handleAssetStats(const JobScope& scope, entity::ExtFlowSettings& settings,
                                    service::api::Headers& headerMap, const std::string& projectID);

// The worksheet kind: the worksheet's columns, the filter's time settings resolved in place,
// then the worksheet service's reply.
Result<KindResult> handleWorksheetStats(const JobScope& scope, entity::ExtFlowSettings& settings,
                                        service::api::Headers& headerMap, const std::string& projectID);

// Resolves the time settings under time-bearing keys at the filter level,
// in the objects of its "$or" list and in the objects of their "$and" lists.
void rewriteFilterTimes(json::Object& filter, const ColumnMap& columns, service::timex::Time timeNowRaw,
                        std::string_view bpmnProcessId, const service::clock::Clock& clock);

// The condition that selects the given assets: " id = 'a' " and " or id = 'b' "
// for each further id, with quotes and backslashes inside ids escaped.
std::string AssetIdFilter(const json::Array& nodeList);

}  // namespace dravik::internal::app::bll
