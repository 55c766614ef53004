// The node configurations that the end-to-end tests and the benchmarks of the real binary hand
// out, the results the platform stand-in's default replies give them, and the worksheet's schema
// that the worksheet job reads. Constants only; any thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/e2e/jobs.h is for tests only: link dravik_e2e_support"
#endif

namespace dravik::e2e {

inline constexpr const char* kAlarmConfig = R"({"selectType":"报警相关统计","query":{"filter":{}}})";
inline constexpr const char* kAlarmResult = R"({"count":7})";
inline constexpr const char* kWorksheetConfig =
    R"({"selectType":"工作表相关统计","table":{"id":"ws1","name":"设备台账"},"query":{"filter":{"createTime":"今天"}}})";
inline constexpr const char* kWorksheetResult = R"({"count":3})";
// The schema of the worksheet "设备台账" (id ws1, createTime a date), a document of the project's
// collection "table"; the record cache keeps it under "<project>/table".
inline constexpr const char* kWorksheetSchema =
    R"({"_id":"ws1","name":"设备台账","schema":{"properties":{"创建时间":{"type":"string","key":"createTime","format":"date"}}}})";

}  // namespace dravik::e2e
