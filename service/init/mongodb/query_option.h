// QueryOption: the JSON envelope in which the platform's services describe a
// record query (filter with joins, grouping, sorting, paging, projection,
// counts). A plain value owned by its maker; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace dravik::service::mongodb {

// Every member is left out of the JSON when absent (an optional not given,
// an empty map or list); a present zero or false is written.
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;  // "id" stands for "_id"
  json::Object Filter;                  // conditions, with the join keys "$lookups" and "$lookup"
  std::optional<bool> WithCount;        // also count every matching record, before paging
  std::optional<bool> WithoutBody;      // only count
  json::Object Project;
  json::Object GroupFields;           // accumulated fields; their names are projected too
  json::Object GroupBy;               // the "_id" of the group stage
  std::optional<bool> HasForeignKey;  // FindFilterLimitOld: join QueryLookupList before paging
  json::Array QueryLookupList;
  std::optional<bool> SortFirst;        // FindFilterLimitOld: conditions before the QueryLookupList joins
  std::optional<json::Array> Pipeline;  // a ready pipeline; the translators do not read it

  static constexpr auto Fields() {
    using json::F;
    using json::kOmitEmpty;
    return std::make_tuple(
        F("limit", &QueryOption::Limit, kOmitEmpty), F("skip", &QueryOption::Skip, kOmitEmpty),
        F("sort", &QueryOption::Sort, kOmitEmpty), F("filter", &QueryOption::Filter, kOmitEmpty),
        F("withCount", &QueryOption::WithCount, kOmitEmpty), F("withoutBody", &QueryOption::WithoutBody, kOmitEmpty),
        F("project", &QueryOption::Project, kOmitEmpty), F("groupFields", &QueryOption::GroupFields, kOmitEmpty),
        F("groupBy", &QueryOption::GroupBy, kOmitEmpty), F("hasForeignKey", &QueryOption::HasForeignKey, kOmitEmpty),
        F("queryLookupList", &QueryOption::QueryLookupList, kOmitEmpty),
        F("sortFirst", &QueryOption::SortFirst, kOmitEmpty), F("pipeline", &QueryOption::Pipeline, kOmitEmpty));
  }
};

}  // namespace dravik::service::mongodb
