/*
 * Tests FailJob and FailJobMessage through a JobClient double that records the arguments of the
 * last fail-job command and can be told to refuse it, and checks the "%+v" text of ActivatedJob.
 * The cases cover the retries arithmetic, messages that pass through formatting untouched, UTF-8
 * repair and cutting at errors::kMaxTextSize, and the error text when the command cannot be sent.
 */
#include "service/init/zeebe/job.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/util/strings/strings.h"

namespace dravik::service::zeebe {
namespace {

// Keeps what the last FailJob received; setting `refuse` makes FailJob return that error.
// `retries` starts at -100, a value no case expects, so an assertion fails if FailJob was never
// reached.
class RecordingClient final : public JobClient {
 public:
  std::optional<Error> refuse;
  int64_t key = 0;
  int32_t retries = -100;
  std::string message;

  Result<void> CompleteJob(const Context&, int64_t, const std::string&) override { return {}; }
  Result<void> FailJob(const Context&, int64_t k, int32_t r, const std::string& m) override {
    // The arguments are recorded before `refuse` is checked, so a refused send still shows what
    // was sent.
    key = k, retries = r, message = m;
    if (refuse) return *refuse;
    return {};
  }
  std::string Describe() const override { return "recording"; }
};

TEST(FailJobTest, OneRetryFewerAndTheMessageAsIs) {
  struct Case {
    int32_t retries;
    int32_t want;
  };
  // Retries drop by one with no floor: 3 gives 2, 1 gives 0, and 0 gives -1, which is passed on as
  // it is.
  for (const Case& c : {Case{3, 2}, Case{1, 0}, Case{0, -1}}) {
    RecordingClient client;
    ActivatedJob job;
    job.key = 42;
    job.retries = c.retries;
    // The text goes in as the argument of "%s", so its own "%d" and "%s" are not expanded and must
    // arrive unchanged.
    ASSERT_TRUE(FailJob(Context::Background(), client, job, "%s", "处理结果错误: 100%d %s"));
    EXPECT_EQ(client.key, 42);
    EXPECT_EQ(client.retries, c.want);
    EXPECT_EQ(client.message, "处理结果错误: 100%d %s");
  }
  RecordingClient plain;
  ActivatedJob job;
  // A format with no arguments comes out of Sprintf unchanged.
  ASSERT_TRUE(FailJob(Context::Background(), plain, job, "no placeholders"));
  EXPECT_EQ(plain.message, "no placeholders");
}

TEST(FailJobTest, MessageIsMadeValidUTF8AndCutAboveTheLimit) {
  // The message field is a protobuf string: a gateway that checks refuses
  // bytes that are not UTF-8, and every gateway one above 4 MiB.
  const std::string r = "\xEF\xBF\xBD";
  // The text is exactly the limit in 'x' plus a suffix, so only the suffix puts it over.
  const std::string long_text = std::string(errors::kMaxTextSize, 'x') + ": connection refused";
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"valid, as it is", "处理结果错误: 统计 100%", "处理结果错误: 统计 100%"},
      {"a reply's bad bytes", "处理结果错误: \xff\xfe\x81 boom \xc3", "处理结果错误: " + r + r + r + " boom " + r},
      {"a surrogate", "a\xED\xA0\x80z", "a" + r + r + r + "z"},
      {"over the limit: head and tail", long_text, strings::CutText(long_text, errors::kMaxTextSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    ActivatedJob job;
    job.retries = 2;
    ASSERT_TRUE(FailJob(Context::Background(), client, job, "%s", c.message));
    EXPECT_EQ(client.message, c.want);
  }
  RecordingClient client;
  ASSERT_TRUE(FailJob(Context::Background(), client, ActivatedJob(), "%s", long_text));
  // The cut keeps the end of the text, so the cause at the tail survives; on failure, the last 60
  // bytes are shown.
  EXPECT_TRUE(client.message.ends_with("xxx: connection refused")) << client.message.substr(client.message.size() - 60);
}

TEST(FailJobTest, SendFailureNamesTheJob) {
  RecordingClient client;
  client.refuse = errors::Plain("context deadline exceeded");
  ActivatedJob job;
  job.key = 2251799813685249;
  job.retries = 3;
  auto r = FailJob(Context::Background(), client, job, "%s", "x");
  ASSERT_FALSE(r);
  // The 64-bit key is printed in full ahead of the client's error text.
  EXPECT_EQ(r.error().Text(), "fail job 2251799813685249: context deadline exceeded");
}

TEST(ActivatedJobText, ShowsEveryFieldWithItsName) {
  ActivatedJob job;
  job.key = 7;
  job.bpmnProcessId = "proc";
  const std::string s = Sprintf("%+v", job);
  // `rfind(..., 0) == 0` is a starts-with test; the empty Type prints as nothing before the next
  // space.
  EXPECT_EQ(s.rfind("{Key:7 Type: ", 0), 0u) << s;
  EXPECT_NE(s.find("BpmnProcessId:proc "), std::string::npos);
  EXPECT_NE(s.find("TenantId:}"), std::string::npos);
}

}  // namespace
}  // namespace dravik::service::zeebe
