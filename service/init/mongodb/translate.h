// The query translators: FindFilterOld and FindFilterLimitOld turn a query
// document (the keys of QueryOption, plus "group") into an aggregation
// pipeline, run it and return the page of records and the count. They keep
// no state and may run on any thread, but they consume the query document:
// build one per call and share it with no other thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/util/json/value.h"

namespace dravik::service::mongodb {

inline constexpr std::string_view kFilterFormatError = "filter格式不正确";
inline constexpr std::string_view kLookupsFormatError = "$lookups的值数据格式不正确";
inline constexpr std::string_view kWithoutBodyFormatError = "withoutBody格式不正确";
inline constexpr std::string_view kWithCountFormatError = "withCount格式不正确";
// Formatted with the filter key "$lookups", then kProjectNotDocument.
inline constexpr std::string_view kProjectFormatError = "%s的关联查询时内部project格式错误，";
inline constexpr std::string_view kProjectNotDocument = "值不是文档";

// What a translator makes of a query document, before any store call.
struct QueryPlan {
  json::Array pipeline;
  // "withoutBody": count `pipeline` and read no records.
  bool count_only = false;
  // "withCount": the number of leading stages of `pipeline` to count.
  std::optional<size_t> count_stages;
};

// The plans of the two translators; `query` is changed as the translators
// change it (group keys consumed, "$lookups" rewritten, conditions
// sanitised, "sort" and "project" completed). An error leaves it partly changed.
Result<QueryPlan> FindFilterOldPlan(Value& query);
Result<QueryPlan> FindFilterLimitOldPlan(Value& query);

// Joins in "$lookups" run before the conditions, so conditions and grouping
// may use joined fields. The count is 0 unless "withCount" or "withoutBody"
// is true; "withoutBody" leaves `result` untouched.
Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, json::Array& result, Value& query);
// Joins in "$lookups" run after sorting and paging, so that only the page is
// joined; "hasForeignKey" adds the "queryLookupList" joins ahead of paging.
Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, json::Array& result, Value& query);

// Runs a plan: the count (when asked for) and then the records.
Result<int64_t> RunPlan(const Context& ctx, const Collection& coll, json::Array& result, const QueryPlan& plan);

}  // namespace dravik::service::mongodb
