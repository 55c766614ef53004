/*
 * Tests the MQTT client against a broker named by testing::MQTTSettings, and each broker test is
 * skipped when none is configured. The round trips open separate consumer and publisher clients
 * through NewMQ, so every message passes through the broker. They check how topics are split, that
 * unsubscription stops delivery, that binary payloads arrive unchanged, that http_proxy is
 * bypassed, and that a wrong password gives the create error. The death tests start their own
 * mosquitto, kill it under a connected client and expect the connection-lost handler to end the
 * process with code 1.
 */
#include "service/init/mq/internal/mqtt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "service/init/mq/mq.h"
#include "tests/mocks/mq/mq_testing.h"

// posix_spawnp below passes this along, so mosquitto runs with the test's own environment.
extern char** environ;

namespace dravik::service::mq {
namespace {

using testing::Collector;
using Parts = std::vector<std::string>;

// Opens the test broker, or skips when it is not configured.
// NOLINTBEGIN(bugprone-macro-parentheses): `var` names a variable
#define OPEN_MQTT(var)                                                      \
  const auto settings_##var = testing::MQTTSettings();                      \
  if (!settings_##var) GTEST_SKIP() << "DRAVIK_TEST_MQTT is not set";       \
  auto var = NewMQ({.MQType = "", .TopicPrefix = ""}, *settings_##var, {}); \
  ASSERT_FALSE(var.error) << "the broker is set but cannot be reached: " << var.error->Text()
// NOLINTEND(bugprone-macro-parentheses)

TEST(MQTT, RoundTripSplitsTheTopic) {
  struct Case {
    std::string name;
    int splitN;
    Parts want;
  };
  // On the topic a/b/c, splitN 2 keeps the rest in the last part ("a", "b/c"), -1 splits at every
  // level, and 0 gives no parts at all.
  const std::vector<Case> cases = {
      {"splitN 2", 2, {"a", "b/c"}},
      {"splitN -1", -1, {"a", "b", "c"}},
      {"splitN 0", 0, {}},
  };
  // Declared before the clients, so it is destroyed after them.
  std::deque<Collector> got(cases.size());  // outlives the clients
  OPEN_MQTT(consumer);
  OPEN_MQTT(publisher);
  const auto ctx = Context::Background();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case subscribes to the same filter again, with its own splitN and its own collector.
    ASSERT_TRUE(consumer.client->Consume(ctx, {"a", "b", "c"}, c.splitN, got[i].handler()));
    // Other tests may use a/b/c at the same time: the payload tells ours apart.
    const std::string payload = testing::Unique(std::to_string(c.splitN));
    ASSERT_TRUE(publisher.client->Publish(ctx, {"a", "b", "c"}, payload));
    // Waits for this case's payload, and exactly one message carrying it must arrive.
    const auto msgs = got[i].Wait(payload);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].topic, "a/b/c");
    EXPECT_EQ(msgs[0].parts, c.want);
    // The router drops every route for the filter, so the next case's message reaches only its own
    // handler.
    ASSERT_TRUE(consumer.client->UnSubscription(ctx, {"a", "b", "c"}));
  }
  consumer.cleanup();
  publisher.cleanup();
}

TEST(MQTT, UnSubscriptionStopsDelivery) {
  Collector got;
  OPEN_MQTT(consumer);
  OPEN_MQTT(publisher);
  const auto ctx = Context::Background();
  // The unique first level keeps this test's topics apart from any other test's.
  const Parts topic = {testing::Unique(), "x"};
  const Parts marker = {testing::Unique(), "marker"};
  ASSERT_TRUE(consumer.client->Consume(ctx, topic, -1, got.handler()));
  // Both topics feed one collector, so "done" and any stray "second" are counted in the same
  // place.
  ASSERT_TRUE(consumer.client->Consume(ctx, marker, -1, got.handler()));
  ASSERT_TRUE(publisher.client->Publish(ctx, topic, "first"));
  ASSERT_EQ(got.Wait("first").size(), 1u);

  ASSERT_TRUE(consumer.client->UnSubscription(ctx, topic));
  ASSERT_TRUE(publisher.client->Publish(ctx, topic, "second"));
  // The broker keeps one publisher's order: once the marker is in, "second"
  // would have come before it.
  ASSERT_TRUE(publisher.client->Publish(ctx, marker, "done"));
  ASSERT_EQ(got.Wait("done").size(), 1u);
  // A zero count shows that nothing published after the unsubscription reached the handler.
  EXPECT_EQ(got.Count("second"), 0u);
  consumer.cleanup();
  publisher.cleanup();
}

TEST(MQTT, PayloadBytesArriveUnchanged) {
  Collector got;
  OPEN_MQTT(client);
  const auto ctx = Context::Background();
  const Parts topic = {testing::Unique(), "bin"};
  // The explicit length of 12 keeps the leading NUL byte, which a C-string constructor would stop
  // at. The payload also holds bytes outside ASCII.
  const std::string payload("\0\x01\xff text \xe4\xb8\xad", 12);
  // With splitN 1, the whole topic comes back as a single part, as checked below.
  ASSERT_TRUE(client.client->Consume(ctx, topic, 1, got.handler()));
  ASSERT_TRUE(client.client->Publish(ctx, topic, payload));
  const auto msgs = got.Wait(payload);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].parts, Parts{msgs[0].topic});
  client.cleanup();
}

// paho alone would send the connection to the environment's HTTP proxy, or with the
// variable set empty dial no host at all: the broker is reached directly either way.
TEST(MQTT, BrokerIsReachedDirectlyWhateverHttpProxySays) {
  const auto settings = testing::MQTTSettings();
  if (!settings) GTEST_SKIP() << "DRAVIK_TEST_MQTT is not set";
  // The proxy records every connection it receives and refuses it.
  testing::RefusingProxy proxy;
  // The first value points paho at the refusing proxy, and the second sets the variable to an
  // empty string.
  for (const std::string& http_proxy : {proxy.url(), std::string()}) {
    SCOPED_TRACE("http_proxy=" + http_proxy);
    // The variable is restored at the end of each iteration.
    const testing::ScopedEnv env("http_proxy", http_proxy);
    Collector got;  // outlives the client
    auto opened = NewMQ({.MQType = "", .TopicPrefix = ""}, *settings, {});
    ASSERT_FALSE(opened.error) << opened.error->Text();
    const auto ctx = Context::Background();
    const Parts topic = {testing::Unique(), "direct"};
    ASSERT_TRUE(opened.client->Consume(ctx, topic, -1, got.handler()));
    ASSERT_TRUE(opened.client->Publish(ctx, topic, "through"));
    EXPECT_EQ(got.Wait("through").size(), 1u);
    opened.cleanup();
  }
  // Streaming Got()[0] is evaluated only when the expectation fails, that is, when the list is not
  // empty.
  EXPECT_TRUE(proxy.Got().empty()) << proxy.Got()[0];
}

TEST(MQTT, WrongPasswordIsACreateError) {
  auto settings = testing::MQTTSettings();
  if (!settings) GTEST_SKIP() << "DRAVIK_TEST_MQTT is not set";
  settings->Password += "-wrong";
  auto opened = NewMQ({.MQType = "MQTT", .TopicPrefix = ""}, *settings, {});
  ASSERT_TRUE(opened.error);
  // rfind with position 0 returns 0 only when the text starts with the create-error prefix.
  EXPECT_EQ(opened.error->Text().rfind("创建MQTT客户端错误: ", 0), 0u) << opened.error->Text();
  EXPECT_EQ(opened.client, nullptr);
  // A failed open also returns an empty cleanup, so there is nothing for the caller to run.
  EXPECT_FALSE(opened.cleanup);
}

// A broker of the death test's own: started, then killed under the client.
pid_t StartMosquitto(int port, const std::string& conf) {
  // The broker listens only on loopback, at the given port, and accepts clients without
  // credentials.
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
  pid_t pid = 0;
  // A return of 0 stands for failure to spawn, and the child maps it to exit code 3.
  if (posix_spawnp(&pid, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  return pid;
}

TEST(MQTTDeathTest, LostConnectionEndsTheProcess) {
  // The test is skipped when mosquitto is not on PATH.
  if (std::system("command -v mosquitto >/dev/null") != 0) GTEST_SKIP() << "no mosquitto to start";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Also when the connection runs through the tunnel past an HTTP proxy of the environment.
  for (const std::optional<std::string>& http_proxy : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An unset variable means a direct connection, and an empty one makes the client go through
    // the tunnel.
    SCOPED_TRACE(http_proxy ? "through the tunnel" : "direct");
    const testing::ScopedEnv env("http_proxy", http_proxy);
    // Codes 3, 4 and 5 mark a failed spawn, a broker that was never reached, and a missing fatal
    // line after the kill. Only exit code 1, with the lost-connection text on stderr, passes.
    EXPECT_EXIT(
        {
          const int port = testing::UnusedPort();
          const std::string conf = "/tmp/" + testing::Unique() + ".conf";
          const pid_t broker = StartMosquitto(port, conf);
          if (broker == 0) std::_Exit(3);
          init::Opened<std::shared_ptr<MQ>> opened;
          for (int i = 0; i < 50; ++i) {  // the broker is up within a few hundred ms
            // There are up to 50 attempts 100 ms apart, about five seconds in all, while the
            // broker starts listening.
            opened = NewMQ({.MQType = "", .TopicPrefix = ""}, testing::MQTTAt(port), {});
            if (!opened.error) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          std::remove(conf.c_str());
          if (opened.error) {
            ::kill(broker, SIGKILL);
            // The broker is killed first, so no mosquitto is left running after the child exits.
            std::_Exit(4);
          }
          ::kill(broker, SIGKILL);
          ::waitpid(broker, nullptr, 0);
          std::this_thread::sleep_for(std::chrono::seconds(5));
          std::_Exit(5);  // the fatal line never came
        },
        ::testing::ExitedWithCode(1), "MQTT Lost错误: ");
  }
}

// Calls the handler directly, with no broker at all, to check the log text and the exit code.
TEST(MQTTDeathTest, ConnectionLostCallbackLogsFatal) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(internal::OnConnectionLost("socket closed"), ::testing::ExitedWithCode(1),
              "MQTT Lost错误: socket closed");
}

}  // namespace
}  // namespace dravik::service::mq
