#include "internal/app/bll/reltime.h"
#include "internal/app/bll/statistics.h"
#include "service/logger/logger.h"

namespace dravik::internal::app::bll {
namespace {

// Whether the values under `key` hold time settings.
bool TimeBearing(const ColumnMap& columns, const std::string& key) {
  auto it = columns.find(key);
  if (it != columns.end()) return !it->second.Format.empty();
  return key == "createTime" || key == "modifyTime";
}

struct Rewriter {
  const ColumnMap& columns;
  timex::Time now;
  std::string_view bpmnProcessId;
  const service::clock::Clock& clock;

  // The outcome written over a setting; false for no result (left as written).
  bool Resolve(Value& setting) const {
    const TimeOutcome o = resolveRelativeTime(*setting.GetString(), now, bpmnProcessId, clock);
    switch (o.kind) {
      case TimeOutcome::Kind::kWindow: setting = json::Object{{"$gte", o.start}, {"$lt", o.end}}; return true;
      case TimeOutcome::Kind::kText: setting = o.text; return true;
      case TimeOutcome::Kind::kNone: return false;
    }
    return false;
  }

  // One value under a time-bearing key: an operator object's text operands,
  // or the text itself; an object is tested first.
  void Treat(Value& v) const {
    if (json::Object* op = v.GetObject()) {
      for (auto& m : *op)
        if (m.value.IsString()) Resolve(m.value);
    } else if (v.IsString()) {
      Resolve(v);
    }
  }

  void Keys(json::Object& o) const {
    for (auto& m : o)
      if (TimeBearing(columns, m.key)) Treat(m.value);
  }

  // The objects of a list under a logical key.
  template <class Fn>
  static void Objects(Value& list, Fn&& fn) {
    if (json::Array* a = list.GetArray())
      for (Value& e : *a)
        if (json::Object* o = e.GetObject()) fn(*o);
  }
};

}  // namespace

void rewriteFilterTimes(json::Object& filter, const ColumnMap& columns, timex::Time timeNowRaw,
                        std::string_view bpmnProcessId, const service::clock::Clock& clock) {
  const Rewriter r{columns, timeNowRaw, bpmnProcessId, clock};
  for (auto& m : filter) {
    if (TimeBearing(columns, m.key)) r.Treat(m.value);
    if (m.key != "$or") continue;
    Rewriter::Objects(m.value, [&](json::Object& orElement) {
      for (auto& e : orElement) {
        if (e.key == "$and") {
          Rewriter::Objects(e.value, [&](json::Object& andElement) { r.Keys(andElement); });
        } else if (TimeBearing(columns, e.key)) {
          r.Treat(e.value);
        }
      }
    });
  }
}

Result<KindResult> handleWorksheetStats(const JobScope& scope, entity::ExtFlowSettings& settings,
                                        service::api::Headers& headerMap, const std::string& projectID) {
  const timex::Time timeNowRaw = timex::Now(scope.clock);
  auto columns = scope.tables ? getTableSchemaColsNameMap(scope.ctx, scope.tables, projectID, settings.Table.ID)
                              : Result<ColumnMap>(service::errors::Plain("no worksheet store"));
  if (!columns) {
    service::logger::Errorf("流程中解析工作表字段失败:%s", columns.error());
    return columns.error();
  }
  if (Value* filter = settings.Query.Find("filter"); filter && filter->IsObject())
    rewriteFilterTimes(*filter->GetObject(), *columns, timeNowRaw, scope.job.bpmnProcessId, scope.clock);

  KindResult out;
  auto found = scope.api.FindExtQuery(headerMap, settings.Table.Name, settings.Query, &out.result);
  if (!found) {
    service::logger::Errorf("查询工作表聚合数据失败:%s", found.error());
    return found.error();
  }
  return out;
}

}  // namespace dravik::internal::app::bll
