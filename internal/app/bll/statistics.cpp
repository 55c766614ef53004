/*
 * Turns one job's variables into a statistics result. The settings are decoded, the query's "@#$"
 * markers become "$", the handler named by SelectTyp runs, and its reply is wrapped as "results"
 * and "count".
 */
#include "internal/app/bll/statistics.h"

#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"

namespace dravik::internal::app::bll {
namespace logger = service::logger;

namespace {

// The kinds by their `selectType`; any other value computes nothing.
constexpr std::pair<std::string_view, KindHandler> kKinds[] = {
    {kAssetStats, &handleAssetStats},
    {kWorksheetStats, &handleWorksheetStats},
    {kAlarmStats, &handleAlarmStats},
};

}  // namespace

Result<json::Object> computeStatistics(const JobScope& scope, const std::string& projectID, const Value& data) {
  // Re-encoding decodes the generic value into the typed settings.
  auto encoded = json::Marshal(data);
  if (!encoded) return encoded.error();
  entity::ExtFlowSettings settings;
  if (auto r = json::Unmarshal(*encoded, settings); !r) return r.error();

  service::api::Headers headerMap{{"x-request-project", projectID}};

  auto query = json::Marshal(settings.Query);
  if (!query) {
    logger::Errorf("流程中序列化过滤参数失败:%s", query.error());
    return query.error();
  }
  *query = service::strings::ReplaceAll(*query, "@#$", "$");
  auto rewritten = json::Parse(*query);
  if (rewritten && !rewritten->IsNull() && !rewritten->IsObject())
    rewritten = json::TypeError(*rewritten, "map[string]interface {}", {});
  if (!rewritten) {
    logger::Errorf("流程中解序列化过滤参数失败:%s", rewritten.error());
    return rewritten.error();
  }
  settings.Query = std::move(*rewritten);

  KindResult computed;
  // The first matching handler runs; with no match, computed stays default and no service is
  // called.
  for (const auto& [name, handle] : kKinds) {
    if (settings.SelectTyp != name) continue;
    auto r = handle(scope, settings, headerMap, projectID);
    if (!r) return r.error();
    computed = std::move(*r);
    break;
  }

  json::Object resultMap;
  if (computed.isHistory) resultMap.Set("results", computed.result);
  // Count is the reply's array length, for example 7 for seven warnings; other replies give no
  // count.
  if (const json::Array* list = computed.result.GetArray()) resultMap.Set("count", static_cast<int64_t>(list->size()));
  return resultMap;
}

}  // namespace dravik::internal::app::bll
