/*
 * Tests Flow end to end against a recording job client and a fake api, with the logger captured at
 * debug level. The fixture's default job has a config header whose ${kind} template resolves from
 * its variables, so each test changes only the headers, variables, handler or context. It then
 * inspects what the client recorded: the completed variables, or the fail command's message,
 * retries and deadline, along with the error lines in the log. ExpectFailedBeforeTheHandler drives
 * the cases that must fail before the handler runs.
 */
#include "service/flow/flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"
#include "tests/mocks/flow/flow_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::flow {
namespace {

using json::Object;

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh capture writer for each test, at debug level so the header, variable and data lines
    // are written too.
    log_ = std::make_shared<logger::CaptureWriter>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::DebugLevel);
    job_.key = 2251799813685249;
    job_.bpmnProcessId = "proc-1";
    job_.elementId = "stats_1";
    // Three retries is why every fail command below expects 2.
    job_.retries = 3;
    // The config header is JSON text inside JSON: ${kind} in selectType is what the template step
    // replaces, giving {"selectType":<value of kind>,"n":1}.
    job_.customHeaders = R"({"config":"{\"selectType\":\"${kind}\",\"n\":1}"})";
    job_.variables = R"({"#project":"p1","kind":"报警相关统计","x":1})";
  }
  // Detaches the capture writer from the logger after each test.
  void TearDown() override { logger::SetOutput(nullptr); }

  // The context defaults to the background one, which has no deadline.
  void Run(const Handler& h, const Context& ctx = Context::Background()) { Flow(ctx, client_, job_, api_, h); }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    // Keeps only lines carrying level=error, so the debug lines written along the way do not
    // count.
    for (const auto& l : log_->Lines())
      if (l.find("level=error") != std::string::npos) out.push_back(l);
    return out;
  }
  Value Completed() const {
    // Expects exactly one complete command; with none it returns a null Value instead of indexing
    // an empty list, so the test goes on past the failed expectation.
    EXPECT_EQ(client_.completed.size(), 1u);
    return client_.completed.empty() ? Value() : *json::Parse(client_.completed[0].variables);
  }
  std::string FailMessage() const {
    // Same guard for the fail command: an empty message when none was sent.
    EXPECT_EQ(client_.failed.size(), 1u);
    return client_.failed.empty() ? "" : client_.failed[0].message;
  }

  // Runs a fresh job that must fail with a message starting `prefix`
  // before its handler is reached.
  void ExpectFailedBeforeTheHandler(const std::string& headers, const std::string& variables,
                                    const std::string& prefix) {
    // Clears what earlier cases recorded, so each case sees only its own commands.
    client_ = {};
    job_.customHeaders = headers;
    job_.variables = variables;
    bool called = false;
    Run([&](const std::string&, const Value&) -> Result<Object> {
      called = true;
      return Object();
    });
    EXPECT_FALSE(called);
    EXPECT_TRUE(client_.completed.empty());
    // rfind at position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(FailMessage().rfind(prefix, 0), 0u) << FailMessage();
  }

  zeebe::ActivatedJob job_;
  // Records each complete and fail command with its key, variables or message, retries and
  // deadline; it refuses a command whose context is done.
  testing::RecordingJobClient client_;
  testing::FakeApi api_;
  std::shared_ptr<logger::CaptureWriter> log_;
};

// The handler's object replaces the old "stats_1" value. Numbers in the resolved config arrive as
// doubles (n is 1.0), while the handler's int64 count marshals as 7.
TEST_F(FlowTest, ResultIsFiledUnderTheElementId) {
  std::string seen_project;
  Value seen_data;
  job_.variables = R"({"#project":"p1","kind":"报警相关统计","stats_1":"old"})";
  Run([&](const std::string& project, const Value& data) -> Result<Object> {
    seen_project = project;
    seen_data = data;
    return Object{{"count", int64_t{7}}};
  });
  EXPECT_EQ(seen_project, "p1");
  EXPECT_EQ(seen_data, Value(Object{{"selectType", "报警相关统计"}, {"n", 1.0}}));
  EXPECT_EQ(client_.completed.at(0).key, job_.key);
  EXPECT_EQ(*json::Marshal(Completed()), R"({"#project":"p1","kind":"报警相关统计","stats_1":{"count":7}})");
  EXPECT_TRUE(client_.failed.empty());
  EXPECT_NE(log_->Lines().back().find("执行任务 [proc-1] 成功"), std::string::npos);
}

// Even with nothing filed, the variables are decoded and encoded again: keys come back sorted, and
// 9007199254740993, past the integers a double holds exactly, comes back as 9007199254740992.
TEST_F(FlowTest, EmptyResultCompletesWithTheVariablesAsReceived) {
  job_.variables = R"({"#project":"p1","kind":"k","big":9007199254740993,"nested":{"b":1,"a":[true,null]}})";
  Run([](const std::string&, const Value&) -> Result<Object> { return Object(); });
  EXPECT_EQ(client_.completed.at(0).variables,
            R"({"#project":"p1","big":9007199254740992,"kind":"k","nested":{"a":[true,null],"b":1}})");
}

// The project id is the #project value as text: null gives the empty text, other scalars their
// JSON text and an object its compact JSON. None of these fails the job.
TEST_F(FlowTest, ProjectIdForms) {
  struct Case {
    const char* variables;
    const char* want;
  };
  const Case cases[] = {{R"({"#project":null,"kind":"k"})", ""},
                        {R"({"#project":42,"kind":"k"})", "42"},
                        {R"({"#project":true,"kind":"k"})", "true"},
                        {R"({"#project":{"b":1},"kind":"k"})", R"({"b":1})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables);
    client_ = {};
    job_.variables = c.variables;
    // Starts as "unset", so a handler that never ran would show up as a mismatch.
    std::string seen = "unset";
    Run([&](const std::string& p, const Value&) -> Result<Object> {
      seen = p;
      return Object();
    });
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(client_.completed.size(), 1u);
  }
}

// Each case must fail before the handler, and the fixture's three retries become two in every fail
// command.
TEST_F(FlowTest, FailuresFailTheJobWithTheirText) {
  struct Case {
    const char* name;
    std::string headers, variables;
    std::string want_prefix;
  };
  // In the last case ${nope} names no variable, so the template step's error arrives under two
  // prefixes.
  const Case cases[] = {
      {"headers not JSON", "{", R"({"#project":"p"})", "获取header错误: json: "},
      {"header not a text", R"({"config":1})", R"({"#project":"p"})", "获取header错误: json: cannot unmarshal"},
      {"no config header", R"({"other":"x"})", R"({"#project":"p"})", "未找到配置字段"},
      {"variables not an object", R"({"config":"{}"})", "[1]", "获取变量错误: "},
      {"variables not JSON", R"({"config":"{}"})", "{x", "获取变量错误: json: "},
      {"no project", R"({"config":"{}"})", R"({"a":1})", "未找到项目ID"},
      {"config not JSON", R"({"config":"{x"})", R"({"#project":"p"})", "转换配置信息错误: json: "},
      {"template fails", R"({"config":"{\"a\":\"${nope}\"}"})", R"({"#project":"p"})",
       "变量替换错误: 替换变量数据错误: 变量值不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailedBeforeTheHandler(c.headers, c.variables, c.want_prefix);
    EXPECT_EQ(client_.failed.at(0).retries, 2);
  }
}

// The text is full of printf directives. The fail message and the quoted log value must both keep
// them literally, so the text is never read as a format.
TEST_F(FlowTest, HandlerErrorReachesTheEngineCharacterForCharacter) {
  const std::string text = "rate 100% of %d and %s%!";
  Run([&](const std::string&, const Value&) -> Result<Object> { return errors::New(text); });
  EXPECT_EQ(FailMessage(), "处理结果错误: " + text);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(Quote("流程 [proc-1] 处理结果错误: " + text)), std::string::npos) << errors[0];
}

// With no #project the job fails, and its one remaining retry becomes zero.
TEST_F(FlowTest, OneRetryLeftIsFailedWithNone) {
  job_.retries = 1;
  job_.variables = R"({"kind":"k"})";
  Run([](const std::string&, const Value&) -> Result<Object> { return Object(); });
  EXPECT_EQ(client_.failed.at(0).retries, 0);
  EXPECT_EQ(client_.failed.at(0).message, "未找到项目ID");
}

// The handler sleeps past the 20 ms deadline, so CompleteJob fails with the deadline error, and
// that error becomes the fail message.
TEST_F(FlowTest, DeadlinePassingDuringTheHandler) {
  const Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  Run(
      [](const std::string&, const Value&) -> Result<Object> {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return Object{{"count", 1}};
      },
      ctx);
  // The complete command fails with the deadline; the fail command has time of its own.
  EXPECT_TRUE(client_.completed.empty());
  EXPECT_EQ(FailMessage(), "发请求错误: context deadline exceeded");
  EXPECT_EQ(client_.failed.at(0).retries, 2);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("流程 [proc-1] 发请求错误: context deadline exceeded"), std::string::npos) << errors[0];
}

TEST_F(FlowTest, FailCommandGetsTimeOfItsOwn) {
  using Clock = Context::Clock;
  // kJobDeadline: the job's context was passed on; kFresh: a deadline kFailJobTimeout after the
  // call; kNoDeadline: the background context was passed on.
  enum class Want { kJobDeadline, kFresh, kNoDeadline };
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    Want want;
  };
  const Case cases[] = {
      {"deadline passed", [] { return Context::Background().WithDeadline(Clock::now() - std::chrono::seconds(1)); },
       Want::kFresh},
      {"less than the fail time left", [] { return Context::Background().WithTimeout(std::chrono::seconds(3)); },
       Want::kFresh},
      {"canceled",
       [] {
         // Canceled with a minute still left: Done is true, so the remaining time alone would not
         // pick the fresh context.
         auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(60)).WithCancel();
         cancel();
         return ctx;
       },
       Want::kFresh},
      {"enough time left", [] { return Context::Background().WithTimeout(std::chrono::seconds(60)); },
       Want::kJobDeadline},
      {"no deadline", [] { return Context::Background(); }, Want::kNoDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = {};
    // A fresh capture for each case, so ErrorLines counts only this case's line.
    log_ = std::make_shared<logger::CaptureWriter>();
    logger::SetOutput(log_);
    const Context ctx = c.ctx();
    // before and after bracket the run, so a fresh deadline must lie between before and after,
    // each plus kFailJobTimeout.
    const auto before = Clock::now();
    Run([](const std::string&, const Value&) -> Result<Object> { return errors::New("boom"); }, ctx);
    const auto after = Clock::now();
    // The double refuses a command whose context is done: one recorded means it was not.
    ASSERT_EQ(client_.failed.size(), 1u);
    const auto& failed = client_.failed[0];
    EXPECT_EQ(failed.key, job_.key);
    EXPECT_EQ(failed.retries, 2);
    EXPECT_EQ(failed.message, "处理结果错误: boom");
    switch (c.want) {
      case Want::kJobDeadline: EXPECT_EQ(failed.deadline, ctx.Deadline()); break;
      case Want::kFresh:
        ASSERT_TRUE(failed.deadline);
        EXPECT_GE(*failed.deadline, before + kFailJobTimeout);
        EXPECT_LE(*failed.deadline, after + kFailJobTimeout);
        break;
      case Want::kNoDeadline: EXPECT_FALSE(failed.deadline); break;
    }
    EXPECT_EQ(ErrorLines().size(), 1u);
  }
}

// Error texts above errors::kMaxTextSize are cut in the middle into a head, a marker giving the
// whole size in bytes, and a tail that still ends with the cause.
TEST_F(FlowTest, FailMessagesAndErrorLinesKeepHeadAndTailAboveTheLimit) {
  const std::string prefix = "处理结果错误: ";
  const std::string cause = ": Out of memory";  // where an error text says why
  const std::string han = "统";                 // 3 bytes, so a cut may fall inside some character
  // What the filler may take so that prefix, filler and cause fill the limit exactly; one byte
  // more must be cut.
  const size_t room = errors::kMaxTextSize - prefix.size() - cause.size();
  // Short texts stay byte for byte: HandlerErrorReachesTheEngineCharacterForCharacter.
  struct Case {
    const char* name;
    std::string filler;  // the handler's error is this and `cause`
    bool cut;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(room, '%'), false},
      {"one byte over", std::string(room + 1, '%'), true},
      {"5 MB of three-byte characters",
       [&] {
         std::string s;
         for (int i = 0; i < 5'000'000 / 3; ++i) s += han;
         return s;
       }(),
       true},
      // 3 bytes for each bad one: over the limit only once replaced.
      {"bad bytes over the limit once replaced", std::string(room / 2, '\xff'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = {};
    log_ = std::make_shared<logger::CaptureWriter>();
    logger::SetOutput(log_);
    const std::string text = c.filler + cause;
    Run([&](const std::string&, const Value&) -> Result<Object> { return errors::New(text); });
    // The message before any cut, with bad bytes replaced; the marker counts the bytes of this
    // text.
    const std::string whole = strings::ToValidUTF8(prefix + text);
    const std::string message = FailMessage();
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(strings::InvalidUTF8At(message), std::string::npos);
    // The error line is fitted alike: its message is "流程 [proc-1] " and the text.
    const std::string line = "流程 [proc-1] " + whole;
    // The log line is fitted on its own text, prefix included, so its marker carries the line's
    // size rather than the message's.
    const std::string line_marker = "…[cut: " + std::to_string(line.size()) + " bytes in all]…";
    EXPECT_NE(errors[0].find(line_marker), std::string::npos) << errors[0].substr(0, 200);
    EXPECT_TRUE(errors[0].ends_with(cause + "\"\n")) << errors[0].substr(errors[0].size() - 200);
    // The 200 bytes leave room for what the log line adds around the message.
    EXPECT_LT(errors[0].size(), errors::kMaxTextSize + 200);
    if (!c.cut) {
      EXPECT_EQ(message, whole);
      continue;
    }
    const std::string marker = "…[cut: " + std::to_string(whole.size()) + " bytes in all]…";
    const size_t at = message.find(marker);
    ASSERT_NE(at, std::string::npos) << message.substr(0, 200);
    const std::string head = message.substr(0, at);
    const std::string tail = message.substr(at + marker.size());
    EXPECT_LE(head.size() + tail.size(), errors::kMaxTextSize);
    // Head and tail together may fall up to five bytes short of the limit. The checks below show
    // that neither end splits a character.
    EXPECT_GT(head.size() + tail.size(), errors::kMaxTextSize - 6);
    EXPECT_TRUE(whole.starts_with(head));  // the text's own first bytes
    EXPECT_TRUE(whole.ends_with(tail));    // and its last, with the cause
    EXPECT_TRUE(tail.ends_with(cause)) << tail.substr(tail.size() - 100);
    // A split character would leave a bad byte at either end.
    EXPECT_EQ(strings::InvalidUTF8At(head), std::string::npos);
    EXPECT_EQ(strings::InvalidUTF8At(tail), std::string::npos);
  }
}

// \xff, \xfe and \xff are bad bytes and the trailing \xc3 is a cut sequence; in the expected text
// each becomes one r.
TEST_F(FlowTest, BadBytesInAnErrorTextAreReplacedInTheMessageAndTheLine) {
  // A platform reply's body, as an error text carries it.
  Run([&](const std::string&, const Value&) -> Result<Object> { return errors::New("\xff\xfe\x81 boom \xc3"); });
  const std::string r = "\xEF\xBF\xBD";
  const std::string text = "处理结果错误: " + r + r + r + " boom " + r;
  EXPECT_EQ(FailMessage(), text);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(Quote("流程 [proc-1] " + text)), std::string::npos) << errors[0];
}

TEST_F(FlowTest, LargeVariablesAreCompletedWhole) {
  // 10 MB in one text: decoded, handed through and sent back unchanged.
  const std::string big(10 << 20, 'x');
  // 10 << 20 bytes of 'x' in a single variable, beside the project and kind the template needs.
  job_.variables = R"({"#project":"p1","kind":"报警相关统计","big":")" + big + R"("})";
  Run([](const std::string&, const Value&) -> Result<Object> { return Object{{"count", 1}}; });
  ASSERT_TRUE(client_.failed.empty()) << client_.failed.at(0).message;
  const Value done = Completed();
  ASSERT_NE(done.Find("big"), nullptr);
  // Only the size is compared, so a failure message does not carry the 10 MB text.
  EXPECT_EQ(done.Find("big")->GetString()->size(), big.size());
  EXPECT_EQ(*json::Marshal(*done.Find(job_.elementId)), R"({"count":1})");
}

TEST_F(FlowTest, MalformedBytesFailTheJobWithTheirText) {
  // 100000 '[' followed by 100000 ']', nested far deeper than the decoder accepts.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string headers = job_.customHeaders;
  struct Case {
    const char* name;
    std::string headers, variables;
    std::string want_prefix;
  };
  // Each failure surfaces in the decode step whose prefix names it. In the config case, Marshal
  // turns deep into a JSON string inside the headers, so only the config's own parse meets the
  // nesting.
  const Case cases[] = {
      {"invalid UTF-8 in a variable", headers, "{\"#project\":\"p1\",\"v\":\"\xff\xfe\"}", "获取变量错误: json: "},
      {"invalid UTF-8 in a key", headers, "{\"#project\":\"p1\",\"\xc3\":1}", "获取变量错误: json: "},
      {"truncated UTF-8 sequence", headers, "{\"#project\":\"p1\",\"v\":\"\xe6\x97\"}", "获取变量错误: json: "},
      {"invalid UTF-8 in the headers", "{\"config\":\"\xff\"}", R"({"#project":"p1"})", "获取header错误: json: "},
      {"variables nested too deep", headers, R"({"#project":"p1","d":)" + deep + "}", "获取变量错误: json: "},
      {"headers nested too deep", deep, R"({"#project":"p1"})", "获取header错误: json: "},
      {"config nested too deep", *json::Marshal(Value(Object{{"config", deep}})), R"({"#project":"p1"})",
       "转换配置信息错误: json: "},
      {"config a JSON text of a list", R"({"config":"[1,"})", R"({"#project":"p1"})", "转换配置信息错误: json: "},
      {"empty config", R"({"config":""})", R"({"#project":"p1"})", "转换配置信息错误: json: "},
      // null decodes to no variables at all, so the project id is what is missing.
      {"variables null", headers, "null", "未找到项目ID"},
      {"variables empty", headers, "", "获取变量错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailedBeforeTheHandler(c.headers, c.variables, c.want_prefix);
  }
}

// The first three lines are the header map, the variables and the resolved data, all in map[k:v]
// form with keys in order; the config's quotes appear escaped in the captured line.
TEST_F(FlowTest, DebugLinesShowHeadersVariablesAndData) {
  Run([](const std::string&, const Value&) -> Result<Object> { return Object(); });
  const auto lines = log_->Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"(流程 [proc-1] 头数据: map[config:{\"selectType\":\"${kind}\",\"n\":1}])"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("流程 [proc-1] 变量数据: map[#project:p1 kind:报警相关统计 x:1]"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("处理后的数据: map[n:1 selectType:报警相关统计]"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace dravik::service::flow
