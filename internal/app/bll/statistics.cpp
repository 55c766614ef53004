#include "internal/app/bll/statistics.h"

#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace dravik::internal::app::bll {
namespace logger = service::logger;

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// The kinds by their `selectType`; any other value computes nothing.
constexpr std::pair<std::string_view, KindHandler> kKinds[] = {
    {kAssetStats, &handleAssetStats},
    {kWorksheetStats, &handleWorksheetStats},
    {kAlarmStats, &handleAlarmStats},
};

}  // namespace

Result<json::Object> computeStatistics(const JobScope& scope, const std::string& projectID, const Value& data) {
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
  ReplaceAll(*query, "@#$", "$");
  auto rewritten = json::Parse(*query);
  if (rewritten && !rewritten->IsNull() && !rewritten->IsObject())
    rewritten = json::internal::TypeError(*rewritten, "map[string]interface {}", {});
  if (!rewritten) {
    logger::Errorf("流程中解序列化过滤参数失败:%s", rewritten.error());
    return rewritten.error();
  }
  settings.Query = std::move(*rewritten);

  KindResult computed;
  for (const auto& [name, handle] : kKinds) {
    if (settings.SelectTyp != name) continue;
    auto r = handle(scope, settings, headerMap, projectID);
    if (!r) return r.error();
    computed = std::move(*r);
    break;
  }

  json::Object resultMap;
  if (computed.isHistory) resultMap.Set("results", computed.result);
  if (const json::Array* list = computed.result.GetArray())
    resultMap.Set("count", static_cast<int64_t>(list->size()));
  return resultMap;
}

}  // namespace dravik::internal::app::bll
