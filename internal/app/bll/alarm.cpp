/*
 * Answers an alarm statistics job: the query settings go to the API's alarm aggregate lookup,
 * whose reply fills the result as is, and a failed lookup is logged and returned.
 */
#include "internal/app/bll/statistics.h"
#include "service/logger/logger.h"

namespace dravik::internal::app::bll {

Result<KindResult> handleAlarmStats(const JobScope& scope, entity::ExtFlowSettings& settings,
                                    service::api::Headers& headerMap, const std::string& /*projectID*/) {
  KindResult out;
  auto found = scope.api.FindWarnQuery(headerMap, false, settings.Query, &out.result);
  if (!found) {
    service::logger::Errorf("查询报警聚合数据失败:%s", found.error());
    return found.error();
  }
  return out;
}

}  // namespace dravik::internal::app::bll
