/*
 * Resolves template texts against a JSON document of workflow variables. Matches finds each
 * "${...}" placeholder, and jsonpath::Get reads its path from the variables. A path that is absent
 * goes to FindExtra, which reads the clock, a project system variable or a platform record through
 * api::Client. A text that is exactly one placeholder yields the typed value directly. Any other
 * text gets the placeholders' string forms substituted and is then run by the shared script
 * engine; if the script fails, the substituted text comes back instead. ConvertVariable applies
 * this to every string value of a configuration tree.
 */
#include "service/flow/template.h"

#include <vector>

#include "service/flow/script.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"
#include "service/util/timex/timex.h"

namespace dravik::service::flow {

const LogName flowComputeLogicLog{{"name", "数据流程触发"}};
const LogName flowExtModifyLog{{"name", "工作表流程触发"}};
const LogName flowLoginLog{{"name", "用户登录流程触发"}};
const LogName flowDeviceModifyLog{{"name", "模型资产流程触发"}};
const LogName flowScheduleLog{{"name", "计划流程触发"}};
const LogName eventAlarmLog{{"name", "报警流程触发"}};
const LogName flowLog{{"name", "通用流程触发"}};

namespace {

constexpr std::string_view kTime = "#$time";
constexpr std::string_view kSystemVariable = "#$systemVariable";

// One system variable of a project, as the core service returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  service::Value Value;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("uid", &SystemVariable::Uid), json::F("type", &SystemVariable::Type),
                           json::F("value", &SystemVariable::Value));
  }
};

// The script engine of the process: made on first use, read-only after.
const ScriptEngine& Engine() {
  // A function-local static, built once on the first call with thread-safe initialization and
  // shared by every caller.
  static const ScriptEngine engine{ScriptEngine::Options{}};
  return engine;
}

// The leftmost non-overlapping matches of Reg, in order.
std::vector<std::string> Matches(std::string_view text) {
  std::vector<std::string> out;
  // Search restarts at the end of each match; the pattern needs at least one character inside the
  // braces, so every match is non-empty and pos always advances.
  re2::StringPiece input(text.data(), text.size()), m;
  size_t pos = 0;
  while (pos <= text.size() && Reg().Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    pos = static_cast<size_t>(m.data() - text.data()) + m.size();
  }
  return out;
}

std::string RemoveAll(std::string_view s, std::string_view what) { return strings::ReplaceAll(s, what, ""); }

// Keeps empty pieces: "a..b" gives "a", "", "b", and an empty input gives one empty piece, so the
// result is never empty.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out.append(parts[i]);
  }
  return out;
}

jsonpath::Lookup Text(std::string s) {
  jsonpath::Lookup r;
  r.type = jsonpath::Lookup::Type::kString;
  r.raw = *json::Marshal(Value(s));
  r.str = std::move(s);
  return r;
}

Result<jsonpath::Lookup> FindTime(std::string_view param) {
  // Only an exact first piece "#$time" is accepted, so "#$timestamp", which passed the prefix test
  // in FindExtra, fails here. A second piece "date" keeps the first 10 characters of the formatted
  // time; any other second piece, or none, gives the whole text.
  const auto pieces = Split(param, ',');
  if (pieces[0] != kTime) return errors::Plain("系统时间变量格式不正确");
  const std::string now = timex::FormatWindow(timex::Now());
  if (pieces.size() > 1 && pieces[1] == "date") return Text(now.substr(0, 10));
  return Text(now);
}

// The first system variable whose uid is `uid`.
Result<jsonpath::Lookup> FindSystemVariable(api::Client& api, api::Headers& headers, const std::string& projectID,
                                            std::string_view uid) {
  const Value query = json::Object{{"filter", json::Object{{"uid", uid}}},
                                   {"project", json::Object{{"type", 1}, {"uid", 1}, {"value", 1}}}};
  Value reply;
  std::vector<SystemVariable> list;
  // found holds the request result and then the decoding result, so one message wraps either
  // failure; decoding is skipped when the request fails.
  auto found = api.FindSystemVariableQuery(headers, query, &reply);
  if (found) found = json::DecodeFrom(reply, list, {});
  if (!found) return errors::Errorf("查询资产错误: %v", found.error());
  if (list.empty()) return errors::Errorf("项目 [%s] 系统变量 [%s] 未找到", projectID, uid);
  return jsonpath::FromValue(list.front().Value);
}

}  // namespace

// Compiled once on the first call; RE2's "." does not match a line break by default, so "${a\n}"
// is not a placeholder.
const re2::RE2& Reg() {
  static const re2::RE2 reg(R"(\$\{(.+?)\})");
  return reg;
}

// Leading "$" and "{" are stripped in any mix and number, so "${$x}" gives "x"; the characters
// inside are untouched.
std::string TrimSymbol(std::string_view s) {
  while (!s.empty() && (s.front() == '$' || s.front() == '{')) s.remove_prefix(1);
  while (!s.empty() && s.back() == '}') s.remove_suffix(1);
  return std::string(s);
}

// Example: "r.#$dev.name" splits into r, #$dev, name with the reference at index 1. The record is
// named by the variables "r.#$dev.id" and "r.#$dev._tableName", and "name" is then read from the
// fetched record.
Result<jsonpath::Lookup> FindExtra(const Context&, api::Client& api, std::string_view param, const Value& variables) {
  if (param.substr(0, kTime.size()) == kTime) return FindTime(param);

  const auto segs = Split(param, '.');
  size_t ref = 0;
  // The first segment starting with "#$" is the reference; if there is none, ref stays 0 and the
  // first segment is treated as the reference.
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].size() >= 2 && segs[i].substr(0, 2) == "#$") {
      ref = i;
      break;
    }
  }
  // At least one segment must follow the reference, so "#$systemVariable" alone, or any
  // one-segment path, fails here before the project is checked.
  if (ref + 1 >= segs.size()) return errors::Plain("配置格式不正确");

  const std::string projectID = jsonpath::Get(variables, "#project").String();
  if (projectID.empty()) return errors::Plain("项目ID变量为空");
  api::Headers headers{{"x-request-project", projectID}};

  if (segs[ref] == kSystemVariable) return FindSystemVariable(api, headers, projectID, segs[ref + 1]);

  const std::string path = Join(segs, 0, ref + 1);
  const jsonpath::Lookup idLookup = jsonpath::Get(variables, path + ".id");
  const std::string id = idLookup.String();
  if (id.empty()) return errors::Plain("ID变量为空");
  const std::string tableName = jsonpath::Get(variables, path + "._tableName").String();
  if (tableName.empty()) return errors::Plain("表名变量为空");

  Value record = json::Object();
  Result<void> fetched;
  const char* failure = nullptr;
  // A table name other than these four sends no request: fetched stays successful, record stays an
  // empty object, and the lookup below ends in the not-found error.
  if (tableName == "node") {
    // For nodes, "uid" is answered from the id variable itself, with no request.
    if (segs[ref + 1] == "uid") return idLookup;
    fetched = api.FindNodeById(headers, id, &record);
    failure = "查询资产错误: %v";
  } else if (tableName == "user") {
    fetched = api.FindUserById(headers, id, &record);
    failure = "查询用户错误: %v";
  } else if (tableName == "model") {
    fetched = api.FindModelById(headers, id, &record);
    failure = "查询模型错误: %v";
  } else if (tableName == "department") {
    fetched = api.FindDepartmentById(headers, id, &record);
    failure = "查询部门错误: %v";
  }
  // The record is decoded into a map: null leaves it empty, and any other
  // reply does not fit it.
  if (fetched && record.IsNull()) record = json::Object();
  if (fetched && !record.IsObject())
    fetched = errors::Plain("json: cannot unmarshal " + std::string(Value::KindName(record.kind())) +
                            " into Go value of type map[string]interface {}");
  if (!fetched) return errors::Errorf(failure, fetched.error());

  // The record is serialized and parsed back into a document before the field path is looked up;
  // both steps share one error message. The field path is the segments after the reference, joined
  // by ".".
  auto bytes = json::Marshal(record);
  if (!bytes) return errors::Errorf("数据库数据转字节错误: %v", bytes.error());
  auto doc = json::Parse(*bytes);
  if (!doc) return errors::Errorf("数据库数据转字节错误: %v", doc.error());
  jsonpath::Lookup field = jsonpath::Get(*doc, Join(segs, ref + 1, segs.size()));
  if (!field.Exists()) return errors::Plain("变量不存在");
  return field;
}

Result<Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& api, std::string_view templateModelString,
                                        const Value& variables) {
  std::string text(templateModelString);
  const std::vector<std::string> matches = Matches(text);
  // With one placeholder, a missing path is an error unless it contains "#$". If the text is the
  // placeholder alone, the typed value is returned without running a script. So "${a}" with a=5
  // gives the number 5, while "${a}+1" becomes "5+1" and runs.
  if (matches.size() == 1) {
    const std::string& match = matches.front();
    const std::string path = TrimSymbol(match);
    jsonpath::Lookup r = jsonpath::Get(variables, path);
    if (!r.Exists()) {
      if (path.find("#$") == std::string::npos) return errors::Plain("变量值不存在");
      auto extra = FindExtra(ctx, api, path, variables);
      if (!extra) return errors::Errorf("查询数据库数据错误: %s", extra.error());
      r = std::move(*extra);
    }
    if (text == match) return r.Typed();
    text = strings::ReplaceAll(text, match, r.String());
  } else {
    // With zero or several placeholders, every missing path goes to FindExtra, even one without
    // "#$", and its error is returned without the prefix the single case adds. Identical matches
    // are each looked up again, although the first ReplaceAll already replaced every occurrence.
    for (const std::string& match : matches) {
      const std::string path = RemoveAll(RemoveAll(match, "${"), "}");
      jsonpath::Lookup r = jsonpath::Get(variables, path);
      if (!r.Exists()) {
        auto extra = FindExtra(ctx, api, path, variables);
        if (!extra) return extra.error();
        r = std::move(*extra);
      }
      text = strings::ReplaceAll(text, match, r.String());
    }
  }
  // The completion value of the script is the result. On a script error a warning is logged and
  // the text itself comes back as a string, so "abc" yields "abc".
  auto value = Engine().Run(ctx, text);
  if (!value) {
    logger::Warnf("执行js错误: %s", value.error());
    return Value(std::move(text));
  }
  return std::move(*value);
}

namespace {

// Rewrites v in place, depth first, running each string through TemplateVariableFlowBytes; keys,
// numbers, booleans and nulls are left as they are. The first failure stops the walk and leaves
// earlier members already rewritten. Only the failing string's error gets the prefix, and outer
// levels pass it on unchanged.
Result<void> Convert(const Context& ctx, api::Client& api, const Value& variables, Value& v) {
  if (json::Object* o = v.GetObject()) {
    for (auto& m : *o) {
      auto r = Convert(ctx, api, variables, m.value);
      if (!r) return r;
    }
  } else if (json::Array* a = v.GetArray()) {
    for (Value& e : *a) {
      auto r = Convert(ctx, api, variables, e);
      if (!r) return r;
    }
  } else if (const std::string* s = v.GetString()) {
    auto r = TemplateVariableFlowBytes(ctx, api, *s, variables);
    if (!r) return errors::Errorf("替换变量数据错误: %s", r.error());
    v = std::move(*r);
  }
  return {};
}

}  // namespace

// variables arrives as JSON text and is parsed once for the whole walk; config is taken by value,
// rewritten and returned.
Result<Value> ConvertVariable(const Context& ctx, api::Client& api, std::string_view variables, Value config) {
  auto doc = json::Parse(variables);
  if (!doc) return errors::Errorf("替换变量数据错误: %s", doc.error());
  auto r = Convert(ctx, api, *doc, config);
  if (!r) return r.error();
  return config;
}

}  // namespace dravik::service::flow
