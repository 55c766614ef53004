/*
 * Condenses a worksheet record's column descriptions into one ExcelColNameTypeExt per column key.
 * getTableSchemaColsNameMap reads the record through the caller's TableReader and fills each
 * column by its type. Object columns take their relation from a fixed platform table, from another
 * worksheet read through the same reader, or from a special field name. A failing main read is
 * returned; a failing related read is only logged.
 */
#include "internal/app/bll/schema.h"

#include "internal/app/model/entity/entity.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"

namespace dravik::internal::app::bll {
namespace {

namespace json = service::json;

// Null when the value is absent or not a string, so a wrong type counts as missing.
const std::string* Text(const Value* v) { return v ? v->GetString() : nullptr; }
const std::string* Text(const Value& o, std::string_view key) { return Text(o.Find(key)); }

struct Relation {
  const char* relateTo;
  const char* relateName;
};

// The platform tables a column may relate to, by the exact "relateTo" text.
std::optional<Relation> PlatformTable(const std::string& relateTo) {
  // The lookup is exact and case-sensitive: "Department" gives table "dept", while "department"
  // gives nothing.
  static const std::map<std::string, Relation, std::less<>> kTables{{"Node", {"node", "name"}},
                                                                    {"Model", {"model", "name"}},
                                                                    {"User", {"user", "name"}},
                                                                    {"Department", {"dept", "name"}},
                                                                    {"Role", {"role", "name"}}};
  auto it = kTables.find(relateTo);
  if (it == kTables.end()) return std::nullopt;
  return it->second;
}

// The "key" texts of the usable elements of relate "fields", in order.
std::vector<std::string> FieldKeys(const Value& relate) {
  std::vector<std::string> keys;
  // Skips elements that are not objects and keys that are not strings, so
  // [{"key":"f1"},3,{"key":4},{"key":"f2"}] gives f1, f2.
  if (const Value* fields = relate.Find("fields"); fields && fields->IsArray())
    for (const Value& f : *fields->GetArray())
      if (const std::string* k = Text(f, "key")) keys.push_back(*k);
  return keys;
}

void Relate(const Context& ctx, const TableReader& read, std::string_view project, const Value& relate,
            ExcelColNameTypeExt& col) {
  const std::vector<std::string> keys = FieldKeys(relate);
  if (const std::string* id = Text(relate, "id")) {
    Value record = json::Object();
    model::entity::Table table;
    auto got = read(ctx, project, *id, record);
    // A missing record stays the empty object and decodes to an empty Name, which gives RelateTo
    // "ext_".
    if (got) got = json::DecodeFrom(record, table);
    if (!got) {
      service::logger::Errorf("获取工作表(%s)缓存失败:%s", *id, got.error());
      // Either failure falls back to the relate's "name"; without one the relation fields stay
      // empty.
      if (const std::string* name = Text(relate, "name")) {
        col.RelateTo = "ext_" + *name;
        col.FieldType = *name;
      }
    } else {
      col.RelateTo = "ext_" + table.Name;
      col.FieldType = table.Name;
    }
    // The last usable key becomes RelateField; the first is the fallback RelateName below.
    if (!keys.empty()) col.RelateField = keys.back();
  }
  if (const std::string* name = Text(relate, "relateName")) {
    col.RelateName = *name;
  } else if (!keys.empty()) {
    col.RelateName = keys.front();
  }
}

}  // namespace

Result<ColumnMap> getTableSchemaColsNameMap(const Context& ctx, const TableReader& read, std::string_view projectName,
                                            std::string_view id) {
  Value record = json::Object();
  // A reader that finds nothing leaves the empty object, which yields an empty map.
  if (auto r = read(ctx, projectName, id, record); !r) return r.error();
  if (!record.IsObject() && !record.IsNull()) return json::TypeError(record, "map[string]interface {}", {});
  ColumnMap result;
  const Value* schema = record.Find("schema");
  const Value* properties = schema ? schema->Find("properties") : nullptr;
  if (properties == nullptr || !properties->IsObject()) return result;

  for (const auto& [name, desc] : *properties->GetObject()) {
    const std::string* type = Text(desc, "type");
    const std::string* key = Text(desc, "key");
    // Drops descriptions that are not objects or that lack a string type or key.
    if (!desc.IsObject() || type == nullptr || key == nullptr) continue;
    ExcelColNameTypeExt col;
    col.Name = name;
    col.DataType = *type;
    // Only a JSON boolean counts; the string "true" leaves Required false.
    if (const Value* need = desc.Find("need"); need && need->IsBool()) col.Required = *need->GetBool();
    if (*type == "number") {
      if (const std::string* db = Text(desc, "dbType")) col.DbType = *db;
    } else if (*type == "object") {
      const Value* relate = desc.Find("relate");
      // relateTo wins over relate, which wins over fieldType. An unknown relateTo still sets the
      // lowercased FieldType.
      if (const std::string* relateTo = Text(desc, "relateTo")) {
        const auto table = PlatformTable(*relateTo);
        col.RelateTo = table ? table->relateTo : "";
        col.FieldType = service::strings::ToLowerASCII(*relateTo);
        col.RelateName = table ? table->relateName : "";
      } else if (relate && relate->IsObject()) {
        Relate(ctx, read, projectName, *relate, col);
      } else if (const std::string* special = Text(desc, "fieldType")) {
        col.SpecialObj = *special;
      }
    } else if (*type == "string") {
      if (const std::string* format = Text(desc, "format")) {
        col.Format = *format;
        // Layout is kept only for the "custom" format; "date" with a layout keeps it empty.
        if (*format == "custom")
          if (const std::string* layout = Text(desc, "layout")) col.Layout = *layout;
      }
    }
    if (const Value* unique = desc.Find("unique"); unique && unique->IsBool()) col.Unique = *unique->GetBool();
    col.IsForeign = true;
    // Descriptions that share a key leave one entry, the one iterated last.
    result[*key] = std::move(col);
  }
  return result;
}

}  // namespace dravik::internal::app::bll
