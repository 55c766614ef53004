/*
 * Answers an asset statistics job. The asset list is fetched with the job's query and, when there
 * is nothing to compute, is itself the result. Otherwise every object of the compute list gets an
 * id condition for those assets and, from its time setting, a window resolved in the asset form,
 * and the whole list goes to the data service as one history query.
 */
#include "internal/app/bll/reltime.h"
#include "internal/app/bll/statistics.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace dravik::internal::app::bll {
namespace logger = service::logger;

// Joins the string ids into one condition: ids a and b give " id = 'a'  or id = 'b' ". Other ids
// are skipped and duplicates kept.
std::string AssetIdFilter(const json::Array& nodeList) {
  std::string filter;
  for (const Value& node : nodeList) {
    const Value* id = node.Find("id");
    if (id == nullptr || !id->IsString()) continue;
    filter += filter.empty() ? " id = '" : " or id = '";
    // A single-quoted literal of the data service's condition language.
    for (char c : *id->GetString()) {
      // So the id it's is sent as 'it\'s'.
      if (c == '\'' || c == '\\') filter += '\\';
      filter += c;
    }
    filter += "' ";
  }
  return filter;
}

Result<KindResult> handleAssetStats(const JobScope& scope, entity::ExtFlowSettings& settings,
                                    service::api::Headers& headerMap, const std::string& /*projectID*/) {
  const timex::Time now = timex::Now(scope.clock);

  Value nodeList = json::Array();
  auto found = scope.api.FindNodeQuery(headerMap, settings.Query, &nodeList);
  // A null reply counts as no asset; a reply that is not a list, or an element that is neither
  // object nor null, fails as a decode error would.
  if (found && nodeList.IsNull()) nodeList = json::Array();
  if (found && !nodeList.IsArray()) found = json::TypeError(nodeList, "[]map[string]interface {}", {});
  if (found)
    for (const Value& node : *nodeList.GetArray())
      if (!node.IsObject() && !node.IsNull()) {
        found = json::TypeError(node, "map[string]interface {}", {});
        break;
      }
  if (!found) {
    logger::Errorf("查询资产列表失败:%s", found.error());
    return found.error();
  }
  const json::Array& nodes = *nodeList.GetArray();
  const json::Array* compute = settings.QueryCompute.GetArray();
  if (nodes.empty() || compute == nullptr || compute->empty()) return KindResult{.result = std::move(nodeList)};

  const std::string idFilter = AssetIdFilter(nodes);
  json::Array queryComputeList = *compute;
  for (Value& element : queryComputeList) {
    json::Object* e = element.GetObject();
    if (e == nullptr) continue;
    json::Array where;
    // Only string conditions are kept; a where that is not a list is dropped.
    if (const Value* w = e->Find("where"); w && w->IsArray())
      for (const Value& cond : *w->GetArray())
        if (cond.IsString()) where.push_back(cond);
    where.push_back(idFilter);
    if (const Value* t = e->Find("time"); t && t->IsString()) {
      const TimeOutcome window = resolveAssetTimeWindow(*t->GetString(), now, scope.job.bpmnProcessId, scope.clock);
      // Any window adds both clauses, an empty one too; other outcomes add none.
      if (window.kind == TimeOutcome::Kind::kWindow) {
        where.push_back(service::Sprintf("time >= '%s'", window.start));
        where.push_back(service::Sprintf("time < '%s'", window.end));
      }
    }
    e->Set("where", std::move(where));
  }

  Value history;
  auto posted = scope.api.PostQuery(headerMap, Value(std::move(queryComputeList)), &history);
  if (!posted) {
    logger::Errorf("查询根据资产过滤后的历史聚合数据失败:%s", posted.error());
    return posted.error();
  }
  return KindResult{.result = std::move(history), .isHistory = true};
}

}  // namespace dravik::internal::app::bll
