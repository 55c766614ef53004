/*
 * Tests getTableSchemaColsNameMap against an in-memory TableReader. Columns wraps a properties
 * text into worksheet "ws" and reads it, other ids serve related worksheets, and a log capture
 * counts failed related reads.
 */
#include "internal/app/bll/schema.h"

#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::internal::app::bll {
namespace {

namespace json = service::json;

// Worksheet records by id; a missing id reads as the empty record, "broken" fails.
TableReader Tables(std::map<std::string, std::string> records) {
  return [records = std::move(records)](const Context&, std::string_view, std::string_view id,
                                        Value& out) -> Result<void> {
    if (id == "broken") return service::errors::Plain("redis down");
    auto it = records.find(std::string(id));
    // A missing id leaves out untouched, so the caller sees its initial empty object.
    if (it == records.end()) return {};
    out = *json::Parse(it->second);
    return {};
  };
}

ColumnMap Columns(const std::string& properties, std::map<std::string, std::string> others = {}) {
  others["ws"] = R"({"schema":{"properties":)" + properties + "}}";
  auto r = getTableSchemaColsNameMap(Context::Background(), Tables(others), "p1", "ws");
  // A failed read fails the test but still returns an empty map.
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : ColumnMap{};
}

TEST(SchemaReader, ColumnsByTheirKey) {
  const ColumnMap cols = Columns(R"({
    "出生日期": {"type": "string", "key": "birth", "format": "date", "layout": "2006", "need": true},
    "custom": {"type": "string", "key": "c", "format": "custom", "layout": "2006", "unique": true},
    "amount": {"type": "number", "key": "amount", "dbType": "Double", "format": "date"},
    "dept": {"type": "object", "key": "dept", "relateTo": "Department"},
    "odd": {"type": "object", "key": "odd", "relateTo": "Gadget"},
    "special": {"type": "object", "key": "special", "fieldType": "特殊对象字段"},
    "flag": {"type": "boolean", "key": "flag", "need": "true", "unique": false, "format": "date"},
    "Num": {"type": "Number", "key": "Num", "dbType": "Int"},
    "skipped1": {"type": "string"},
    "skipped2": {"key": "k"},
    "skipped3": "text"
  })");
  // Eleven descriptions with three dropped: one lacks a key, one lacks a type, and one is not an
  // object.
  EXPECT_EQ(cols.size(), 8u);
  const auto& birth = cols.at("birth");
  EXPECT_EQ(birth.Name, "出生日期");
  EXPECT_EQ(birth.Format, "date");
  // The layout is ignored because the format is "date", not "custom".
  EXPECT_EQ(birth.Layout, "");
  EXPECT_TRUE(birth.Required);
  EXPECT_TRUE(birth.IsForeign);
  EXPECT_EQ(cols.at("c").Layout, "2006");
  EXPECT_TRUE(cols.at("c").Unique);
  EXPECT_EQ(cols.at("amount").DbType, "Double");
  EXPECT_EQ(cols.at("amount").Format, "");
  EXPECT_EQ(cols.at("dept").RelateTo, "dept");
  EXPECT_EQ(cols.at("dept").FieldType, "department");
  EXPECT_EQ(cols.at("dept").RelateName, "name");
  // "Gadget" is not a platform table, so the relation stays empty while FieldType is still the
  // lowercased text.
  EXPECT_EQ(cols.at("odd").RelateTo, "");
  EXPECT_EQ(cols.at("odd").RelateName, "");
  EXPECT_EQ(cols.at("odd").FieldType, "gadget");
  EXPECT_EQ(cols.at("special").SpecialObj, "特殊对象字段");
  ExcelColNameTypeExt flag;
  flag.Name = "flag";
  flag.DataType = "boolean";
  flag.IsForeign = true;
  // need as the string "true" is not a boolean, unique false is the default, and boolean columns
  // keep no format, so only three fields are set.
  EXPECT_EQ(cols.at("flag"), flag);
  EXPECT_EQ(cols.at("Num").DbType, "");
}

TEST(SchemaReader, RelatedWorksheets) {
  auto log = std::make_shared<service::logger::CaptureWriter>();
  service::logger::SetOutput(log);
  const ColumnMap cols = Columns(R"({
    "a": {"type": "object", "key": "a", "relate": {"id": "other", "fields": [{"key": "f1"}, 3, {"key": 4}, {"key": "f2"}]}},
    "b": {"type": "object", "key": "b", "relate": {"id": "empty", "relateName": "label", "fields": [{"key": "f1"}]}},
    "c": {"type": "object", "key": "c", "relate": {"id": "broken", "name": "备用", "fields": [{"key": "x"}]}},
    "d": {"type": "object", "key": "d", "relate": {"name": "no id", "fields": [{"key": "y"}]}},
    "e": {"type": "object", "key": "e", "relate": {"id": "broken"}}
  })",
                                 {{"other", R"({"id":"other","name":"设备台账","title":"t"})"}});
  // The related record "other" is read and decoded, and its name gives both relation fields.
  EXPECT_EQ(cols.at("a").RelateTo, "ext_设备台账");
  EXPECT_EQ(cols.at("a").FieldType, "设备台账");
  // The elements 3 and {"key":4} are skipped, so f2 is the last usable key and f1 the first.
  EXPECT_EQ(cols.at("a").RelateField, "f2");
  EXPECT_EQ(cols.at("a").RelateName, "f1");
  // "empty" is not stored, so it reads as the empty record and decodes to an empty name.
  EXPECT_EQ(cols.at("b").RelateTo, "ext_");
  EXPECT_EQ(cols.at("b").FieldType, "");
  EXPECT_EQ(cols.at("b").RelateName, "label");
  // The failed read falls back to the relate's name, and RelateField still comes from fields.
  EXPECT_EQ(cols.at("c").RelateTo, "ext_备用");
  EXPECT_EQ(cols.at("c").FieldType, "备用");
  EXPECT_EQ(cols.at("c").RelateField, "x");
  // Without an id nothing is read; only RelateName comes from the first field key.
  EXPECT_EQ(cols.at("d").RelateTo, "");
  EXPECT_EQ(cols.at("d").RelateField, "");
  EXPECT_EQ(cols.at("d").RelateName, "y");
  EXPECT_EQ(cols.at("e").RelateTo, "");
  size_t failures = 0;
  for (const auto& l : log->Lines()) failures += l.find("获取工作表(broken)缓存失败:redis down") != std::string::npos;
  // Columns c and e each fail their read of "broken", which gives two log lines.
  EXPECT_EQ(failures, 2u);
  service::logger::SetOutput(nullptr);
}

TEST(SchemaReader, RecordsWithoutColumns) {
  // Records with no schema, a non-object schema or non-object properties give an empty map without
  // error.
  for (const char* record : {"{}", R"({"schema":[]})", R"({"schema":{"properties":"x"}})"}) {
    auto r = getTableSchemaColsNameMap(Context::Background(), Tables({{"ws", record}}), "p1", "ws");
    ASSERT_TRUE(r) << record;
    EXPECT_TRUE(r->empty());
  }
  auto missing = getTableSchemaColsNameMap(Context::Background(), Tables({}), "p1", "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto broken = getTableSchemaColsNameMap(Context::Background(), Tables({}), "p1", "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "redis down");
  // A record that is an array is rejected with the type error text.
  auto list = getTableSchemaColsNameMap(Context::Background(), Tables({{"ws", "[]"}}), "p1", "ws");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "json: cannot unmarshal array into value of type map[string]interface {}");
}

TEST(SchemaReader, SharedKeyKeepsOneRecord) {
  const ColumnMap cols =
      Columns(R"({"x": {"type": "string", "key": "k"}, "y": {"type": "string", "key": "k", "format": "date"}})");
  // Both descriptions share key "k", so one entry remains.
  EXPECT_EQ(cols.size(), 1u);
}

}  // namespace
}  // namespace dravik::internal::app::bll
