/*
 * Table-driven tests for the module's helpers (type selection, topic splitting and joining, filter
 * matching) and for the errors NewMQ returns when a broker cannot be reached or its host does not
 * resolve. Each case runs under SCOPED_TRACE so that a failure names its case.
 */
#include "service/init/mq/mq.h"

#include <gtest/gtest.h>

#include "service/init/mq/internal/mqtt.h"
#include "tests/mocks/mq/mq_testing.h"

namespace dravik::service::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(SelectsAMQP, UpperCasedRabbitOnly) {
  struct Case {
    std::string mqType;
    bool amqp;
  };
  // Matching ignores case but trims nothing and needs the whole word, so a leading space, a suffix
  // or a missing letter all fall back to MQTT.
  const std::vector<Case> cases = {
      {"RABBIT", true}, {"rabbit", true}, {"Rabbit", true},   {"rAbBiT", true}, {"RABBITMQ", false},
      {"", false},      {"MQTT", false},  {" RABBIT", false}, {"RABBI", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MQType \"" + c.mqType + "\"");
    EXPECT_EQ(SelectsAMQP(c.mqType), c.amqp);
  }
}

TEST(SplitN, Rules) {
  struct Case {
    std::string name;
    std::string topic;
    char sep;
    int n;
    Parts want;
  };
  // Empty pieces are kept, not dropped: "a//b/" gives four parts, two of them empty, and an empty
  // topic still yields one empty part.
  const std::vector<Case> cases = {
      {"limit 2 keeps the rest", "a/b/c", '/', 2, {"a", "b/c"}},
      {"negative splits at every separator", "a/b/c", '/', -1, {"a", "b", "c"}},
      {"zero gives none", "a/b/c", '/', 0, {}},
      {"limit 1 is the whole topic", "a/b/c", '/', 1, {"a/b/c"}},
      {"limit above the count", "a/b/c", '/', 5, {"a", "b", "c"}},
      {"no separator is the whole topic", "abc", '/', -1, {"abc"}},
      {"no separator with a limit", "abc", '/', 2, {"abc"}},
      {"AMQP routing key", "a.b.c", '.', 2, {"a", "b.c"}},
      {"the other separator does not split", "a/b.c", '.', -1, {"a/b", "c"}},
      {"empty parts stay", "a//b/", '/', -1, {"a", "", "b", ""}},
      {"empty topic", "", '/', -1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitN(c.topic, c.sep, c.n), c.want);
  }
}

TEST(Join, Separators) {
  EXPECT_EQ(Join({"a", "b", "c"}, '/'), "a/b/c");
  EXPECT_EQ(Join({"a", "b", "c"}, '.'), "a.b.c");
  EXPECT_EQ(Join({"a"}, '.'), "a");
  EXPECT_EQ(Join({}, '.'), "");
}

TEST(TopicMatches, Filters) {
  struct Case {
    std::string filter, topic;
    bool match;
  };
  // A wildcard in the first level never matches a topic that starts with "$"; only a filter that
  // names "$SYS" does. "+" also matches an empty level, as in "a/".
  const std::vector<Case> cases = {
      {"a/b/c", "a/b/c", true},   {"a/b/c", "a/b", false}, {"a/b", "a/b/c", false}, {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/b/d", false},  {"a/#", "a/b/c", true},  {"a/#", "a", true},      {"#", "a/b", true},
      {"+/+", "a/b", true},       {"+", "a/b", false},     {"#", "$SYS/x", false},  {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true}, {"a/+", "a/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " ~ " + c.topic);
    EXPECT_EQ(internal::TopicMatches(c.filter, c.topic), c.match);
  }
}

TEST(NewMQ, UnreachableBrokerIsACreateError) {
  struct Case {
    std::string mqType;
    std::string prefix;
  };
  const std::vector<Case> cases = {{"", "创建MQTT客户端错误: "}, {"rabbit", "创建AMQP客户端错误: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE("MQType \"" + c.mqType + "\"");
    // Nothing listens on this port, so both protocols fail to connect and the error path is tested
    // without a broker.
    const int port = testing::UnusedPort();
    auto opened = NewMQ({.MQType = c.mqType, .TopicPrefix = ""},
                        {.Host = "127.0.0.1", .Port = port, .Username = "u", .Password = "p"},
                        {.Host = "127.0.0.1",
                         .Port = port,
                         .Username = "u",
                         .Password = "p",
                         .VHost = "",
                         .Exchange = "",
                         .Queue = ""});
    ASSERT_TRUE(opened.error);
    // rfind from position 0 only checks that the text starts with the protocol's prefix; the cause
    // that follows it varies.
    EXPECT_EQ(opened.error->Text().rfind(c.prefix, 0), 0u) << opened.error->Text();
    // A failed open returns neither a client nor a clean-up, so the caller has nothing to release.
    EXPECT_EQ(opened.client, nullptr);
    EXPECT_FALSE(opened.cleanup);
  }
}

// A host that does not resolve is named with the resolver's reason, the same through the
// tunnel as without it. "a..b" has an empty label, which glibc refuses before asking a name
// server.
TEST(NewMQ, BrokerHostThatDoesNotResolveIsNamed) {
  testing::RefusingProxy proxy;
  struct Case {
    const char* name;
    std::optional<std::string> http_proxy;
  };
  // The empty http_proxy case matters because paho treats a variable that is set, even empty, as a
  // proxy; all three cases must give the same text.
  const Case cases[] = {{"direct", std::nullopt}, {"through the tunnel", proxy.url()}, {"http_proxy empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv env("http_proxy", c.http_proxy);
    auto opened = NewMQ({.MQType = "MQTT", .TopicPrefix = ""},
                        {.Host = "a..b", .Port = 1883, .Username = "", .Password = ""}, {});
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.error->Text(), "创建MQTT客户端错误: dial tcp: lookup a..b: Name or service not known");
    EXPECT_EQ(opened.client, nullptr);
    EXPECT_FALSE(opened.cleanup);
  }
  // The refusing proxy must have received nothing in any case: the lookup error is reported before
  // any connection goes out.
  EXPECT_TRUE(proxy.Got().empty());
}

}  // namespace
}  // namespace dravik::service::mq
