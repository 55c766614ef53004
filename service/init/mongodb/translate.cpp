/*
 * Turns a loosely typed query document into an aggregation pipeline and then runs it. A Builder
 * wraps one query document: PrepareGroup first folds the grouping keys into the filter's
 * "$lookups" list, then the other steps append stages to one pipeline, reading and sometimes
 * editing the query as they go. The two plan functions differ in which steps they call and in what
 * order. CountOnly and CountAsWell either close the plan or record how many leading stages to
 * count, and RunPlan counts that prefix before reading records.
 */
#include "service/init/mongodb/translate.h"

#include <string>
#include <utility>

#include "service/init/mongodb/keys.h"
#include "service/init/mongodb/operations.h"

namespace dravik::service::mongodb {
namespace {

using json::Array;
using json::Object;

constexpr std::string_view kFilter = "filter";
constexpr std::string_view kLookups = "$lookups";
constexpr std::string_view kLookup = "$lookup";
constexpr std::string_view kGroup = "$group";
constexpr std::string_view kProject = "$project";
constexpr std::string_view kMatch = "$match";
constexpr std::string_view kSortStage = "$sort";
constexpr std::string_view kSkipStage = "$skip";
constexpr std::string_view kLimitStage = "$limit";
constexpr std::string_view kGroupFields = "groupFields";
constexpr std::string_view kGroupBy = "groupBy";
constexpr std::string_view kGroupSpec = "group";
constexpr std::string_view kWithoutBody = "withoutBody";
constexpr std::string_view kWithCount = "withCount";
constexpr std::string_view kSort = "sort";
constexpr std::string_view kSkip = "skip";
constexpr std::string_view kLimit = "limit";
constexpr std::string_view kProjectKey = "project";
constexpr std::string_view kHasForeignKey = "hasForeignKey";
constexpr std::string_view kQueryLookupList = "queryLookupList";
constexpr std::string_view kSortFirst = "sortFirst";
constexpr std::string_view kStoreKey = "_id";
constexpr std::string_view kPlatformKey = "id";
constexpr std::string_view kModelId = "modelId";
constexpr std::string_view kModel = "model";
constexpr std::string_view kIdSuffix = "Id";
constexpr std::string_view kStoreKeySuffix = "._id";
// Keys that end in "Id" but name a plain field, not a joined record.
constexpr std::string_view kRequestId = "requestId";
constexpr std::string_view kBpmnProcessId = "value.bpmnProcessId";

Object Stage(std::string_view op, Value v) { return Object{{std::string(op), std::move(v)}}; }

// True only for an object with no members; null, scalars and arrays give false, and IsEmptyList
// applies the same rule to arrays.
bool IsEmptyMap(const Value& v) {
  const Object* o = v.GetObject();
  return o != nullptr && o->empty();
}

bool IsEmptyList(const Value& v) {
  const Array* a = v.GetArray();
  return a != nullptr && a->empty();
}

bool IsLogical(std::string_view key) { return key == "$or" || key == "$and" || key == "$nor"; }

// The store key that a condition's key names.
std::string ConditionKey(std::string key, bool grouped) {
  // "id" is rewritten first; the resulting "_id" does not end in "Id", so the suffix rule below
  // leaves it alone.
  if (key == kPlatformKey) key = kStoreKey;
  // A grouped record holds its model's id itself, not a joined model record.
  if (grouped && key == kModelId) return std::string(kModel);
  // Any other key ending in "Id" names a joined record: "deviceId" becomes "device._id", and a
  // bare "Id" becomes "._id". The whole key is compared, so "value.bpmnProcessId" is excluded only
  // in that exact form.
  if (key.ends_with(kIdSuffix) && key != kRequestId && key != kBpmnProcessId)
    return key.substr(0, key.size() - kIdSuffix.size()).append(kStoreKeySuffix);
  return key;
}

// Renames `from` to `to` where it stands (a sort's key order is its meaning);
// an existing `to` takes the value instead.
void MoveKey(Object& o, std::string_view from, std::string_view to) {
  // Only the first member named `from` is handled. For the sort {"b":1,"id":-1,"a":1} with no
  // "_id", "id" is renamed in place, giving {"b":1,"_id":-1,"a":1}; if "_id" were present, it
  // would take the value in its own position and "id" would be erased.
  auto& ms = o.members();
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].key != from) continue;
    if (Value* existing = o.Find(to)) {
      *existing = std::move(ms[i].value);
      o.Erase(from);
    } else {
      ms[i].key = std::string(to);
    }
    return;
  }
}

Error ProjectError() {
  return errors::Errorf(std::string(kProjectFormatError) + "%s", std::string(kLookups),
                        std::string(kProjectNotDocument));
}

// One translation: the query being consumed, the projection P and the stages.
class Builder {
 public:
  // Keeps a reference to the caller's query, which must outlive the Builder; every step may change
  // it in place.
  explicit Builder(Value& query) : query_(query) {}

  Result<void> PrepareGroup();
  Result<void> JoinScan();
  Result<void> Conditions(bool model_rule);
  Result<void> FindGroup();
  Result<void> GroupStage();
  Result<void> LateJoins();
  void LookupList();
  void Paging();
  void Projection();

  // "withoutBody" / "withCount": false when absent, an error when not a boolean.
  Result<bool> Flag(std::string_view key, std::string_view error) const {
    const Value* v = query_.Find(key);
    if (v == nullptr) return false;
    if (!v->IsBool()) return errors::New(error);
    return *v->GetBool();
  }
  // "hasForeignKey" / "sortFirst": only the boolean true counts.
  bool IsTrue(std::string_view key) const {
    const Value* v = query_.Find(key);
    return v != nullptr && v->IsBool() && *v->GetBool();
  }

  // "withoutBody" true: `plan` counts the stages so far and is complete.
  Result<bool> CountOnly(QueryPlan& plan) {
    // An invalid "withoutBody" is returned as the error, and a valid false is returned so the
    // caller goes on. Only true moves the pipeline built so far into `plan`.
    auto without_body = Flag(kWithoutBody, kWithoutBodyFormatError);
    if (!without_body || !*without_body) return without_body;
    plan.pipeline = std::move(pipeline_);
    plan.count_only = true;
    return true;
  }
  // "withCount" true: `plan` counts the stages so far.
  Result<void> CountAsWell(QueryPlan& plan) const {
    auto with_count = Flag(kWithCount, kWithCountFormatError);
    if (!with_count) return with_count.error();
    // The count covers exactly the stages appended before this call. It is therefore called after
    // the join, condition and group steps and before Paging, so sort, skip and limit never cap the
    // count.
    if (*with_count) plan.count_stages = pipeline_.size();
    return {};
  }

  bool grouped() const { return grouped_; }
  Array& pipeline() { return pipeline_; }

 private:
  // The filter, null when the query has none. Looked up afresh after every
  // change of the query, which may move its members.
  Result<Object*> Filter() {
    Value* f = query_.Find(kFilter);
    if (f == nullptr) return nullptr;
    if (!f->IsObject()) return errors::New(kFilterFormatError);
    return f->GetObject();
  }
  // The filter's "$lookups" list, null when absent.
  Result<Array*> Lookups() {
    auto f = Filter();
    if (!f) return f.error();
    if (*f == nullptr) return nullptr;
    Value* l = (*f)->Find(kLookups);
    if (l == nullptr) return nullptr;
    if (!l->IsArray()) return errors::New(kLookupsFormatError);
    // Each element is checked here, so a list with any non-object element is rejected before a
    // step appends anything from it.
    for (const Value& e : *l->GetArray())
      if (!e.IsObject()) return errors::New(kLookupsFormatError);
    return l->GetArray();
  }
  void Append(std::string_view op, Value v) { pipeline_.emplace_back(Stage(op, std::move(v))); }

  Value& query_;
  // Group field names from PrepareGroup, replaced by any "$project" element that JoinScan or
  // LateJoins meets. Projection merges it into the final "$project" stage.
  Object projection_;
  Array pipeline_;
  // Set when JoinScan or FindGroup finds a "$group" element in "$lookups". It decides whether
  // GroupStage runs and, in Conditions with the model rule, turns "modelId" into "model".
  bool grouped_ = false;
};

Result<void> Builder::PrepareGroup() {
  auto filter = Filter();
  if (!filter) return filter.error();
  // Without a filter, the grouping keys stay in the query untouched and no grouping happens.
  if (*filter == nullptr) return {};
  Object& q = *query_.GetObject();
  Object spec;
  bool group_fields = false;
  if (Value* g = q.Find(kGroupFields); g != nullptr && g->IsObject()) {
    for (const auto& m : *g->GetObject()) projection_.Set(m.key, 1);
    spec = std::move(*g->GetObject());
    q.Erase(kGroupFields);
    group_fields = true;
  }
  if (Value* b = q.Find(kGroupBy); b != nullptr && b->IsObject()) {
    spec.Set(kStoreKey, std::move(*b));
    q.Set(kGroupSpec, std::move(spec));
    q.Erase(kGroupBy);
  } else if (group_fields) {
    spec.Set(kStoreKey, nullptr);
    q.Set(kGroupSpec, std::move(spec));
    q.Erase(kGroupBy);
  }
  // A "group" key already in the query is used when neither groupFields nor groupBy produced one.
  Value* g = q.Find(kGroupSpec);
  if (g == nullptr || !g->IsObject()) return {};
  Object group = std::move(*g->GetObject());
  group.Erase(kPlatformKey);
  // The filter is looked up again because the Set and Erase calls above may have moved the query's
  // members. It is known to be an object from the check at the start.
  Object& f = **Filter();
  const Value* old = f.Find(kLookups);
  Array lookups;
  if (old != nullptr && old->IsArray() && !old->GetArray()->empty()) {
    Array l = *old->GetArray();
    Value* first = l.front().Find(kProject);
    auto rest = l.begin();
    // When the first element is a projection, the group field names are added to it and the
    // "$group" goes right after it; otherwise the "$group" leads. For example,
    // [{"$project":{"name":1}}, {"from":"l1"}] becomes [{"$project":{"name":1,"total":1}},
    // {"$group":...}, {"from":"l1"}].
    if (first != nullptr && first->IsObject()) {
      for (const auto& m : projection_) first->GetObject()->Set(m.key, 1);
      lookups.push_back(std::move(l.front()));
      ++rest;
    }
    lookups.emplace_back(Stage(kGroup, std::move(group)));
    for (; rest != l.end(); ++rest) lookups.push_back(std::move(*rest));
  } else if (old != nullptr && old->IsArray()) {
    lookups.emplace_back(Stage(kGroup, std::move(group)));
  } else {
    lookups.emplace_back(Stage(kProject, projection_));
    lookups.emplace_back(Stage(kGroup, std::move(group)));
  }
  f.Set(kLookups, std::move(lookups));
  q.Erase(kGroupSpec);
  return {};
}

Result<void> Builder::JoinScan() {
  auto lookups = Lookups();
  if (!lookups) return lookups.error();
  if (*lookups == nullptr) return {};
  for (Value& e : **lookups) {
    // Scanning stops at the first "$group": that element and every later one are left to
    // GroupStage.
    if (e.Find(kGroup) != nullptr) {
      grouped_ = true;
      break;
    }
    if (const Value* p = e.Find(kProject)) {
      if (!p->IsObject()) return ProjectError();
      projection_ = *p->GetObject();
      continue;
    }
    Append(kLookup, e);
  }
  return {};
}

Result<void> Builder::Conditions(bool model_rule) {
  auto filter = Filter();
  if (!filter) return filter.error();
  if (*filter == nullptr) return {};
  auto& ms = (*filter)->members();
  for (size_t i = 0; i < ms.size();) {
    const std::string& key = ms[i].key;
    Value& v = ms[i].value;
    if (key == kLookup) {
      Append(kLookup, v);
    } else if (key != kLookups) {
      // An empty condition document would match nothing; it is dropped.
      if (IsEmptyMap(v)) {
        // Erasing shifts the next member into slot i, so the index is not advanced; the query's
        // filter loses the key too.
        ms.erase(ms.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      std::string store_key = ConditionKey(key, model_rule && grouped_);
      // Each remaining condition becomes its own "$match" stage, in filter order. A logical
      // operator whose sanitised list comes back empty, such as an "$or" whose only branch held an
      // empty "$in", gives no stage at all.
      Value r = RemoveEmptyOrNilArray(v);
      if (!(IsLogical(key) && IsEmptyList(r))) Append(kMatch, Object{{std::move(store_key), std::move(r)}});
    }
    ++i;
  }
  return {};
}

Result<void> Builder::FindGroup() {
  auto lookups = Lookups();
  if (!lookups) return lookups.error();
  if (*lookups == nullptr) return {};
  for (const Value& e : **lookups)
    if (e.Find(kGroup) != nullptr) grouped_ = true;
  return {};
}

Result<void> Builder::GroupStage() {
  auto lookups = Lookups();
  if (!lookups) return lookups.error();
  if (*lookups == nullptr) return {};
  bool passed = false;
  for (const Value& e : **lookups) {
    // Elements before the first "$group" are skipped here. Every element after it, including
    // "$project" elements, is appended as a "$lookup" stage.
    if (passed) {
      Append(kLookup, e);
    } else if (const Value* g = e.Find(kGroup)) {
      Append(kGroup, *g);
      passed = true;
    }
  }
  return {};
}

Result<void> Builder::LateJoins() {
  auto lookups = Lookups();
  if (!lookups) return lookups.error();
  if (*lookups == nullptr) return {};
  for (const Value& e : **lookups) {
    // Elements are appended in list order, skipping "$group" ones. After a group, the elements
    // GroupStage already appended come again here, as the "grouped joins twice" case expects.
    if (const Value* p = e.Find(kProject)) {
      if (!p->IsObject()) return ProjectError();
      projection_ = *p->GetObject();
    } else if (e.Find(kGroup) == nullptr) {
      Append(kLookup, e);
    }
  }
  return {};
}

void Builder::LookupList() {
  const Value* list = query_.Find(kQueryLookupList);
  if (list == nullptr || !list->IsArray()) return;
  for (const Value& e : *list->GetArray()) Append(kLookup, e);
}

void Builder::Paging() {
  // No "sort" key gives the default ascending "_id" sort; a present but empty or non-object sort
  // gives no sort stage.
  if (Value* sort = query_.Find(kSort); sort == nullptr) {
    Append(kSortStage, Object{{std::string(kStoreKey), 1}});
  } else if (Object* o = sort->GetObject(); o != nullptr && !o->empty()) {
    MoveKey(*o, kPlatformKey, kStoreKey);
    Append(kSortStage, *sort);
  }
  if (const Value* skip = query_.Find(kSkip)) Append(kSkipStage, *skip);
  if (const Value* limit = query_.Find(kLimit)) Append(kLimitStage, *limit);
}

void Builder::Projection() {
  if (Value* project = query_.Find(kProjectKey)) {
    // Gathered fields are written into the caller's "project", overwriting keys with the same
    // name. A non-object "project" is appended unchanged, and the gathered fields are dropped.
    if (Object* o = project->GetObject())
      for (const auto& m : projection_) o->Set(m.key, m.value);
    Append(kProject, *project);
  } else if (!projection_.empty()) {
    Append(kProject, projection_);
  }
}

}  // namespace

Result<QueryPlan> FindFilterOldPlan(Value& query) {
  // The steps run in this order: group rewrite, joins up to the group, conditions, then the group
  // and its later joins. A count-only plan stops after these, so it covers joins, conditions and
  // grouping but no sort or paging.
  Builder b(query);
  if (auto r = b.PrepareGroup(); !r) return r.error();
  if (auto r = b.JoinScan(); !r) return r.error();
  if (auto r = b.Conditions(/*model_rule=*/true); !r) return r.error();
  if (b.grouped())
    if (auto r = b.GroupStage(); !r) return r.error();
  QueryPlan plan;
  auto count_only = b.CountOnly(plan);
  if (!count_only) return count_only.error();
  if (*count_only) return plan;
  if (auto r = b.CountAsWell(plan); !r) return r.error();
  b.Paging();
  b.Projection();
  plan.pipeline = std::move(b.pipeline());
  return plan;
}

Result<QueryPlan> FindFilterLimitOldPlan(Value& query) {
  Builder b(query);
  if (auto r = b.PrepareGroup(); !r) return r.error();
  // Grouping is only known further down, so "modelId" keeps its join key here.
  const bool joins_first = b.IsTrue(kHasForeignKey) && !b.IsTrue(kSortFirst);
  // Non-boolean "hasForeignKey" or "sortFirst" values count as false; with no true
  // "hasForeignKey", "queryLookupList" is never read.
  if (joins_first) b.LookupList();
  if (auto r = b.Conditions(/*model_rule=*/false); !r) return r.error();
  if (b.IsTrue(kHasForeignKey) && b.IsTrue(kSortFirst)) b.LookupList();
  QueryPlan plan;
  // Count-only is settled before FindGroup. A "withoutBody" plan here therefore holds no grouping,
  // and "$lookups" is never validated.
  auto count_only = b.CountOnly(plan);
  if (!count_only) return count_only.error();
  if (*count_only) return plan;
  if (auto r = b.FindGroup(); !r) return r.error();
  if (b.grouped())
    if (auto r = b.GroupStage(); !r) return r.error();
  if (auto r = b.CountAsWell(plan); !r) return r.error();
  b.Paging();
  if (auto r = b.LateJoins(); !r) return r.error();
  b.Projection();
  plan.pipeline = std::move(b.pipeline());
  return plan;
}

Result<int64_t> RunPlan(const Context& ctx, const Collection& coll, Array& result, const QueryPlan& plan) {
  if (plan.count_only) return FindCount(ctx, coll, plan.pipeline);
  int64_t count = 0;
  if (plan.count_stages) {
    // The count runs on a copy of the leading stages. With count_stages 1 of [$match, $sort,
    // $limit], only the $match is counted, so the limit does not cap the count.
    const Array counted(plan.pipeline.begin(), plan.pipeline.begin() + static_cast<std::ptrdiff_t>(*plan.count_stages));
    auto c = FindCount(ctx, coll, counted);
    if (!c) return c;
    count = *c;
  }
  if (auto r = FindPipeline(ctx, coll, result, plan.pipeline); !r) return r.error();
  return count;
}

Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, Array& result, Value& query) {
  auto plan = FindFilterOldPlan(query);
  if (!plan) return plan.error();
  return RunPlan(ctx, coll, result, *plan);
}

Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, Array& result, Value& query) {
  auto plan = FindFilterLimitOldPlan(query);
  if (!plan) return plan.error();
  return RunPlan(ctx, coll, result, *plan);
}

}  // namespace dravik::service::mongodb
