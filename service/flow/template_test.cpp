/*
 * Checks template resolution against testing::FakeApi, which records the requests it receives,
 * with log output captured so tests can count warnings from failed scripts. Tables of cases cover
 * typed and script results, clock and reference lookups, failures with their exact error texts,
 * the configuration walk, and scripts stopped by a deadline or a memory cap.
 */
#include "service/flow/template.h"

#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "tests/mocks/flow/flow_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::flow {
namespace {

using json::Array;
using json::Object;

class TemplateTest : public ::testing::Test {
 protected:
  // Debug level lets warnings reach the captured output; TearDown detaches the writer so later
  // tests do not write into it.
  void SetUp() override {
    log_ = std::make_shared<logger::CaptureWriter>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::DebugLevel);
  }
  void TearDown() override { logger::SetOutput(nullptr); }

  // Parses the variables text and resolves one template with a background context.
  Result<Value> Resolve(std::string_view text, std::string_view variables = "{}") {
    auto doc = json::Parse(variables);
    EXPECT_TRUE(doc);
    return TemplateVariableFlowBytes(Context::Background(), api_, text, *doc);
  }
  // Counts captured lines holding "level=warning", so each case can compare the count before and
  // after.
  size_t Warnings() const {
    size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find("level=warning") != std::string::npos;
    return n;
  }

  testing::FakeApi api_;
  std::shared_ptr<logger::CaptureWriter> log_;
};

TEST_F(TemplateTest, TypedValuesAndScriptResults) {
  struct Case {
    const char* name;
    const char* text;
    const char* variables;
    Value want;
    // Whether the script step fails, which logs one warning and returns the substituted text.
    bool warns;
  };
  // A lone placeholder returns the stored JSON number 5.0, while "${a}+1" runs "5+1" and gives the
  // integer 6. "x${a}" becomes "x5" and "${a} ${b}" becomes "1 2"; both fail as scripts and come
  // back as text, but "${a}+${b}" runs "1+2" and gives 3. The line-break case has no match, and a
  // variable literally named "#$time" is found before any clock lookup.
  const Case cases[] = {
      {"one placeholder, number", "${a}", R"({"a":5})", 5.0, false},
      {"one placeholder, map", "${a}", R"({"a":{"x":1}})", Object{{"x", 1.0}}, false},
      {"one placeholder, text", "${a}", R"({"a":"abc"})", "abc", false},
      {"one placeholder, null", "${n}", R"({"n":null})", Value(), false},
      {"placeholder and arithmetic", "${a}+1", R"({"a":5})", int64_t{6}, false},
      {"quoted placeholder", "'${a}'", R"({"a":"abc"})", "abc", false},
      {"unknown name", "x${a}", R"({"a":5})", "x5", true},
      {"integer", "123", "{}", int64_t{123}, false},
      {"fraction", "1.5", "{}", 1.5, false},
      {"boolean", "true", "{}", true, false},
      {"null", "null", "{}", Value(), false},
      {"list", "[1,2]", "{}", Array{int64_t{1}, int64_t{2}}, false},
      {"object", "({a:1})", "{}", Object{{"a", int64_t{1}}}, false},
      {"plain word", "abc", "{}", "abc", true},
      {"two words", "hello world", "{}", "hello world", true},
      {"empty text", "", "{}", Value(), false},
      {"lodash", "_.sum([1,2])", "{}", int64_t{3}, false},
      {"two placeholders that do not run", "${a} ${b}", R"({"a":1,"b":2})", "1 2", true},
      {"two placeholders", "${a}+${b}", R"({"a":1,"b":2})", int64_t{3}, false},
      {"nested path and index", "${r.l.1}", R"({"r":{"l":["x","y"]}})", "y", false},
      {"placeholder across a line break", "${a\n}", R"({"a":1})", "${a\n}", true},
      {"variable named #$time wins", "${#$time}", R"({"#$time":"fixed"})", "fixed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Warnings();
    auto r = Resolve(c.text, c.variables);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want) << Sprintf("%v", *r);
    // Exactly one new warning when the script step fails, none otherwise.
    EXPECT_EQ(Warnings() - before, c.warns ? 1u : 0u);
  }
  // The warning names the script step.
  (void)Resolve("abc");
  // After "abc", the last captured line is its warning.
  EXPECT_NE(log_->Lines().back().find("执行js错误: "), std::string::npos) << log_->Lines().back();
}

TEST_F(TemplateTest, MomentAndTheClock) {
  // The Moment.js year has four characters. The clock form without an option has 19, ",date" cuts
  // it to 10, and an unknown option such as ",x" falls back to the full form.
  auto year = Resolve("moment().format('YYYY')");
  ASSERT_TRUE(year);
  ASSERT_TRUE(year->IsString());
  EXPECT_EQ(year->GetString()->size(), 4u);
  struct Case {
    const char* text;
    size_t length;
  };
  for (const Case& c : {Case{"${#$time}", 19}, Case{"${#$time,date}", 10}, Case{"${#$time,x}", 19}}) {
    auto r = Resolve(c.text);
    ASSERT_TRUE(r && r->IsString()) << c.text;
    EXPECT_EQ(r->GetString()->size(), c.length) << *r->GetString();
  }
  // "#$timestamp" passes the "#$time" prefix test but not the exact first-piece check, and the
  // single-placeholder branch adds its prefix to the error.
  auto r = Resolve("${#$timestamp}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "查询数据库数据错误: 系统时间变量格式不正确");
}

TEST_F(TemplateTest, ReferenceFailures) {
  // "null" stores a JSON null and "list" an array, to reach the record-kind checks; ids the fake
  // is not given, such as "x", fail with the errors expected below.
  api_.nodes["dev7"] = Object{{"name", "泵站"}, {"id", "dev7"}};
  api_.nodes["null"] = Value();
  api_.nodes["list"] = Array{Object{{"name", "泵站"}}};
  struct Case {
    const char* name;
    const char* text;
    const char* variables;
    const char* error;
  };
  // The cases follow the order of the checks: a reference with nothing after it fails before the
  // project is read, the project is checked before the id, and the id before the table. An unknown
  // table sends no request and ends as a missing field, as does a null record, while an array
  // record fails with the node prefix. The last case takes the several-placeholder branch, so "a"
  // reaches FindExtra and its error carries no prefix.
  const Case cases[] = {
      {"missing variable", "${missing}", "{}", "变量值不存在"},
      {"system variable without uid", "${#$systemVariable}", R"({"#project":"p1"})",
       "查询数据库数据错误: 配置格式不正确"},
      {"no project", "${#$systemVariable.s1}", "{}", "查询数据库数据错误: 项目ID变量为空"},
      {"no id", "${r.#$dev.name}", R"({"#project":"p1","r":{"#$dev":{"_tableName":"node"}}})",
       "查询数据库数据错误: ID变量为空"},
      {"no table", "${r.#$dev.name}", R"({"#project":"p1","r":{"#$dev":{"id":"dev7"}}})",
       "查询数据库数据错误: 表名变量为空"},
      {"other table", "${r.#$dev.name}", R"({"#project":"p1","r":{"#$dev":{"id":"dev7","_tableName":"role"}}})",
       "查询数据库数据错误: 变量不存在"},
      {"field not in record", "${r.#$dev.nope}", R"({"#project":"p1","r":{"#$dev":{"id":"dev7","_tableName":"node"}}})",
       "查询数据库数据错误: 变量不存在"},
      {"null record", "${r.#$dev.name}", R"({"#project":"p1","r":{"#$dev":{"id":"null","_tableName":"node"}}})",
       "查询数据库数据错误: 变量不存在"},
      {"list record", "${r.#$dev.name}", R"({"#project":"p1","r":{"#$dev":{"id":"list","_tableName":"node"}}})",
       "查询数据库数据错误: 查询资产错误: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"node request fails", "${r.#$dev.name}", R"({"#project":"p1","r":{"#$dev":{"id":"x","_tableName":"node"}}})",
       "查询数据库数据错误: 查询资产错误: 资源不存在"},
      {"user request fails", "${r.#$u.name}", R"({"#project":"p1","r":{"#$u":{"id":"x","_tableName":"user"}}})",
       "查询数据库数据错误: 查询用户错误: 资源不存在"},
      {"model request fails", "${r.#$m.name}", R"({"#project":"p1","r":{"#$m":{"id":"x","_tableName":"model"}}})",
       "查询数据库数据错误: 查询模型错误: 资源不存在"},
      {"department request fails", "${r.#$d.name}",
       R"({"#project":"p1","r":{"#$d":{"id":"x","_tableName":"department"}}})",
       "查询数据库数据错误: 查询部门错误: 资源不存在"},
      {"several placeholders pass the reference error on", "${a} ${b}", R"({"b":2})", "配置格式不正确"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.text, c.variables);
    ASSERT_FALSE(r) << Sprintf("%v", *r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(TemplateTest, RecordReferences) {
  api_.nodes["dev7"] = Object{{"name", "泵站"}, {"tags", Array{"a", "b"}}};
  const char* vars = R"({"#project":"p1","r":{"#$dev":{"id":"dev7","_tableName":"node"}}})";
  auto name = Resolve("${r.#$dev.name}", vars);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, Value("泵站"));
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].op, "FindNodeById");
  EXPECT_EQ(api_.calls[0].id, "dev7");
  EXPECT_EQ(api_.calls[0].headers, (api::Headers{{"x-request-project", "p1"}}));

  // An index segment after the field reads into the record's list: tags.1 is "b".
  auto tag = Resolve("${r.#$dev.tags.1}", vars);
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, Value("b"));

  api_.calls.clear();
  // "uid" of a node is answered from the id variable, so no request is sent.
  auto uid = Resolve("${r.#$dev.uid}", vars);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, Value("dev7"));
  EXPECT_TRUE(api_.calls.empty());

  // Each occurrence sends its own request; the text form is substituted.
  api_.calls.clear();
  auto twice = Resolve("'${r.#$dev.name}' + '${r.#$dev.name}'", vars);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, Value("泵站泵站"));
  // Both matches are the same text, so the first substitution already replaces both, yet the loop
  // looks the second one up again, which makes two requests.
  EXPECT_EQ(api_.calls.size(), 2u);
}

TEST_F(TemplateTest, SystemVariables) {
  api_.systemVariables = Array{Object{{"uid", "s1"}, {"type", "number"}, {"value", 42.0}}};
  auto r = Resolve("${#$systemVariable.s1}", R"({"#project":"p1"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Value(42.0));
  ASSERT_EQ(api_.calls.size(), 1u);
  // The query is compared as serialized text: the filter first, then the projection of type, uid
  // and value.
  EXPECT_EQ(api_.calls[0].query, R"({"filter":{"uid":"s1"},"project":{"type":1,"uid":1,"value":1}})");

  // An empty list is a not-found error that names the project and the uid.
  api_.systemVariables = Array();
  auto missing = Resolve("${#$systemVariable.s2}", R"({"#project":"p1"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "查询数据库数据错误: 项目 [p1] 系统变量 [s2] 未找到");

  // refuse makes the fake's request fail; the failure is wrapped twice, first by the lookup and
  // then by the single-placeholder branch.
  api_.refuse = errors::New("boom");
  auto refused = Resolve("${#$systemVariable.s1}", R"({"#project":"p1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "查询数据库数据错误: 查询资产错误: boom");
}

TEST_F(TemplateTest, ConvertVariableWalksTheConfiguration) {
  // Only string values are templates. "1+1" runs to the integer 2, the nested "${a}" is replaced,
  // the plain text under selectType fails as a script and is kept, and the key "${a}" stays as
  // written.
  Value config = Object{{"selectType", "报警相关统计"},
                        {"n", 5},
                        {"b", true},
                        {"z", nullptr},
                        {"${a}", "${a}"},
                        {"list", Array{"1+1", Object{{"deep", "${a}"}}}}};
  auto r = ConvertVariable(Context::Background(), api_, R"({"a":"v"})", config);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r->Find("n"), Value(5));
  EXPECT_EQ(*r->Find("b"), Value(true));
  EXPECT_TRUE(r->Find("z")->IsNull());
  EXPECT_EQ(*r->Find("${a}"), Value("v"));  // keys are not templates
  EXPECT_EQ(*r->Find("selectType"), Value("报警相关统计"));
  EXPECT_EQ(*r->Find("list"), Value(Array{int64_t{2}, Object{{"deep", "v"}}}));

  // A failure deep inside an array still reaches the caller with a single prefix.
  auto bad = ConvertVariable(Context::Background(), api_, "{}", Object{{"q", Array{"${missing}"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "替换变量数据错误: 变量值不存在");
}

TEST_F(TemplateTest, RunawayScriptsKeepTheirTextAndWarn) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* text;
    std::chrono::milliseconds deadline;  // long for the allocations, so that the cap ends them
    const char* warning;
  };
  // Each script is stopped by the context deadline or by the engine's memory cap. The substituted
  // text then returns as a string, with one warning naming the cause.
  const Case cases[] = {
      {"loop", "while(true){}", 300ms, "script stopped: context deadline exceeded"},
      {"loop through a placeholder", "${n}; for(;;){}", 300ms, "script stopped: context deadline exceeded"},
      {"allocation without bound", "var a=[]; while(true) a.push(new Array(1e5))", 60s,
       "script stopped: memory limit of "},
      {"one huge text", "'x'.repeat(1e9).length", 60s, "script stopped: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log_->Lines().size();
    const size_t warnings_before = Warnings();
    auto doc = json::Parse(R"({"n":1})");
    ASSERT_TRUE(doc);
    auto r = TemplateVariableFlowBytes(Context::Background().WithTimeout(c.deadline), api_, c.text, *doc);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_NE(r->GetString(), nullptr);
    EXPECT_EQ(Warnings(), warnings_before + 1);
    bool seen = false;
    const auto lines = log_->Lines();
    // Only the lines logged during this case are searched.
    for (size_t i = before; i < lines.size(); ++i) seen |= lines[i].find(c.warning) != std::string::npos;
    EXPECT_TRUE(seen) << c.warning;
  }
  // The engine serves on afterwards.
  auto ok = Resolve("${a}+1", R"({"a":5})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, Value(int64_t{6}));
}

// Any run of leading "$" and "{" and any run of trailing "}" is removed; a bare name comes back as
// it is.
TEST(TrimSymbolTest, StripsMarkers) {
  EXPECT_EQ(TrimSymbol("${a.b}"), "a.b");
  EXPECT_EQ(TrimSymbol("${$x}"), "x");
  EXPECT_EQ(TrimSymbol("${{a}}}"), "a");
  EXPECT_EQ(TrimSymbol("a"), "a");
}

}  // namespace
}  // namespace dravik::service::flow
