// The statistics node's settings records, decoded from a job's resolved
// "config" header. Plain values owned by one job's handling.
#pragma once

#include <string>
#include <tuple>

#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace dravik::internal::app::model::entity {

using service::Value;
using service::json::F;

// A worksheet: `ID` selects its schema record, `Name` the worksheet queried.
struct Table {
  std::string ID;
  std::string Name;
  std::string Title;
  static constexpr auto Fields() {
    return std::make_tuple(F("id", &Table::ID), F("name", &Table::Name), F("title", &Table::Title));
  }
};

struct ExtFlowSettings {
  entity::Table Table;
  std::string SelectTyp;  // "资产相关统计", "报警相关统计" or "工作表相关统计"
  Value Query;
  Value QueryCompute;
  static constexpr auto Fields() {
    return std::make_tuple(F("table", &ExtFlowSettings::Table), F("selectType", &ExtFlowSettings::SelectTyp),
                           F("query", &ExtFlowSettings::Query), F("queryCompute", &ExtFlowSettings::QueryCompute));
  }
};

}  // namespace dravik::internal::app::model::entity
