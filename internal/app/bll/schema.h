// The worksheet schema reader: a worksheet record's column descriptions
// condensed into one ExcelColNameTypeExt per column key. Stateless; several
// jobs may call it at once (the record reads are the store clients').
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace dravik::internal::app::bll {

using service::Context;
using service::Result;
using service::Value;

// One worksheet column.
struct ExcelColNameTypeExt {
  std::string Name;         // e.g. "列英文名"
  std::string DataType;     // e.g. "列值类型"
  std::string FieldType;    // e.g. "列关系类型"
  bool Required = false;    // e.g. "true"
  std::string RelateTo;     // e.g. "Node"
  std::string DbType;       // e.g. "Double"
  std::string Format;       // e.g. "date"; non-empty marks a time-bearing column
  std::string Layout;       // e.g. "2006": a date layout of the year alone
  std::string RelateName;   // e.g. "name"
  std::string SpecialObj;   // e.g. "特殊对象字段"
  bool Unique = false;      // e.g. "true"
  bool IsForeign = false;   // e.g. "true"
  std::string RelateField;  // e.g. "relateField-1ASC"

  static constexpr auto Fields() {
    using service::json::F;
    using E = ExcelColNameTypeExt;
    return std::make_tuple(F("name", &E::Name), F("type", &E::DataType), F("fieldType", &E::FieldType),
                           F("required", &E::Required), F("relateTo", &E::RelateTo), F("dbType", &E::DbType),
                           F("format", &E::Format), F("layout", &E::Layout), F("relateName", &E::RelateName),
                           F("specialObj", &E::SpecialObj), F("unique", &E::Unique), F("isForeign", &E::IsForeign),
                           F("relateField", &E::RelateField));
  }
  friend bool operator==(const ExcelColNameTypeExt&, const ExcelColNameTypeExt&) = default;
};

using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;

// Reads one record of the project's worksheet table ("table") by id.
using TableReader =
    std::function<Result<void>(const Context& ctx, std::string_view project, std::string_view id, Value& out)>;

// The columns of worksheet `id`, keyed by each description's "key".
Result<ColumnMap> getTableSchemaColsNameMap(const Context& ctx, const TableReader& read, std::string_view projectName,
                                            std::string_view id);

}  // namespace dravik::internal::app::bll
