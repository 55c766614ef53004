/*
 * Tests the AMQP client against a live broker, skipping whenever the test settings name none. Each
 * test opens a client with OPEN_RABBIT or NewMQ, then drives Publish, Consume or UnSubscription
 * with contexts from With that carry the exchange and queue names. A separate connection from Raw
 * looks at the broker's side without going through the client under test. Tests that make
 * exchanges stop their consumers with Close or cleanup first, and only then remove the exchanges
 * with DeleteExchange.
 */
#include "service/init/mq/internal/rabbit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "service/init/mq/mq.h"
#include "tests/mocks/mq/mq_testing.h"

namespace dravik::service::mq {
namespace {

using internal::Conn;
using internal::Rabbit;
using internal::RabbitOptions;
using testing::Collector;
using Parts = std::vector<std::string>;

// Selects the AMQP branch of NewMQ with no topic prefix; used by the tests that open through NewMQ
// rather than OpenRabbit.
const config::MQ kAMQP{.MQType = "rabbit", .TopicPrefix = ""};

// Opens the test broker, or skips when it is not configured.
#define OPEN_RABBIT(var, ...)                                                                  \
  const auto settings_##var = testing::RabbitSettings();                                       \
  if (!settings_##var) GTEST_SKIP() << "DRAVIK_TEST_AMQP is not set";                          \
  auto var = internal::OpenRabbit(*settings_##var __VA_OPT__(, ) __VA_ARGS__);                 \
  ASSERT_FALSE(var.error) << "the broker is set but cannot be reached: " << var.error->Text(); \
  auto* var##_rabbit = dynamic_cast<Rabbit*>(var.client.get());                                \
  ASSERT_NE(var##_rabbit, nullptr)

// The queue key is added only for a non-empty name, so With(exchange) alone is enough for Publish
// but makes Consume fail with "context queue not found".
Context With(const std::string& exchange, const std::string& queue = "") {
  auto ctx = Context::Background().WithValue(std::string(kExchangeKey), exchange);
  if (!queue.empty()) ctx = ctx.WithValue(std::string(kQueueKey), queue);
  return ctx;
}

// A raw connection of the test's own, for looking at what the broker holds.
std::unique_ptr<Conn> Raw() {
  // Dereferences the settings without a check, so it is only reached from tests that already got
  // past the skip for unset settings.
  auto c = Conn::Dial(internal::LoginFor(*testing::RabbitSettings()), {});
  EXPECT_TRUE(c) << c.error().Text();
  // On a failed dial the EXPECT above records the failure and null is returned.
  return c ? std::move(*c) : nullptr;
}

// Whether the exchange exists (a passive declare).
bool ExchangeExists(const std::string& name) {
  auto raw = Raw();
  auto ch = raw->OpenChannel();
  EXPECT_TRUE(ch);
  // The fifth argument (passive = 1) asks the broker only to confirm the exchange; a missing one
  // makes the broker refuse with an error reply instead of creating it.
  amqp_exchange_declare(raw->state(), *ch, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"), 1, 0, 0, 0,
                        amqp_empty_table);
  // Check yields an error for any non-normal reply, so no error means the exchange is there.
  const bool exists = !raw->Check(amqp_get_rpc_reply(raw->state()), *ch);
  (void)raw->CloseChannel(*ch);
  return exists;
}

void DeleteExchange(const std::string& name) {
  auto raw = Raw();
  auto ch = raw->OpenChannel();
  ASSERT_TRUE(ch);
  // if_unused is 0, so the exchange is deleted even while queues are still bound to it.
  amqp_exchange_delete(raw->state(), *ch, amqp_cstring_bytes(name.c_str()), 0);
  EXPECT_FALSE(raw->Check(amqp_get_rpc_reply(raw->state()), *ch));
}

TEST(NewMQ, RabbitInAnyCaseSelectsAMQP) {
  const auto rabbit = testing::RabbitSettings();
  if (!rabbit) GTEST_SKIP() << "DRAVIK_TEST_AMQP is not set";
  // Each spelling must select the AMQP branch, which shows that the type match ignores case.
  for (const std::string type : {"RABBIT", "rabbit", "Rabbit"}) {
    SCOPED_TRACE(type);
    // The MQTT settings point nowhere: only the AMQP branch can succeed.
    auto opened = NewMQ({.MQType = type, .TopicPrefix = ""}, testing::MQTTAt(1), *rabbit);
    ASSERT_FALSE(opened.error) << opened.error->Text();
    EXPECT_NE(dynamic_cast<Rabbit*>(opened.client.get()), nullptr);
    opened.cleanup();
  }
}

// The loop fails rather than skips when a character is missing, so the environment must give the
// test user a password containing '@', ':' and '/'.
TEST(Rabbit, ReservedCharactersInThePasswordLogIn) {
  const auto rabbit = testing::RabbitSettings();
  if (!rabbit) GTEST_SKIP() << "DRAVIK_TEST_AMQP is not set";
  for (const char reserved : {'@', ':', '/'})
    ASSERT_NE(rabbit->Password.find(reserved), std::string::npos) << "the test user's password lacks " << reserved;
  auto opened = NewMQ(kAMQP, {}, *rabbit);
  ASSERT_FALSE(opened.error) << opened.error->Text();
  opened.cleanup();
}

TEST(Rabbit, RefusedLoginIsACreateError) {
  struct Case {
    std::string name;
    std::string password_suffix, vhost;
  };
  // One case breaks the password by appending a suffix and the other names a vhost the broker
  // lacks; the broker refuses the login in both.
  const std::vector<Case> cases = {{"wrong password", "-wrong", ""}, {"unknown vhost", "", "no-such-vhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rabbit = testing::RabbitSettings();
    if (!rabbit) GTEST_SKIP() << "DRAVIK_TEST_AMQP is not set";
    rabbit->Password += c.password_suffix;
    if (!c.vhost.empty()) rabbit->VHost = c.vhost;
    auto opened = NewMQ(kAMQP, {}, *rabbit);
    ASSERT_TRUE(opened.error);
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the client's creation-error prefix.
    EXPECT_EQ(opened.error->Text().rfind("创建AMQP客户端错误: ", 0), 0u) << opened.error->Text();
    EXPECT_EQ(opened.client, nullptr);
    // A failed open hands back neither a client nor a cleanup function.
    EXPECT_FALSE(opened.cleanup);
  }
}

TEST(Rabbit, PublishWithoutExchangeIsAnError) {
  OPEN_RABBIT(mq);
  const auto r = mq.client->Publish(Context::Background(), {"a", "b", "c"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context exchange not found");
  // Verbose differs from Text only when a stack was captured, so this checks that the error was
  // made with one.
  EXPECT_NE(r.error().Verbose(), r.error().Text()) << "made with a stack";
  // A text of another type is no exchange either.
  const auto typed = mq.client->Publish(Context::Background().WithValue(std::string(kExchangeKey), 7), {"a"}, "x");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(), "context exchange not found");
  // The connection still works.
  EXPECT_TRUE(mq.client->Publish(With("amq.topic"), {"a", "b", "c"}, "x"));
  mq.cleanup();
}

TEST(Rabbit, ConsumeWithoutQueueDeclaresNothing) {
  Collector got;
  OPEN_RABBIT(mq);
  const std::string exchange = testing::Unique();
  // The unique exchange is fresh, so it would only exist afterwards if Consume had declared it
  // before checking for the queue.
  const auto r = mq.client->Consume(With(exchange), {"a", "b", "c"}, -1, got.handler());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context queue not found");
  EXPECT_FALSE(ExchangeExists(exchange));

  // A queue without an exchange fails on the exchange instead.
  const auto no_exchange =
      mq.client->Consume(Context::Background().WithValue(std::string(kQueueKey), exchange), {"a"}, -1, got.handler());
  ASSERT_FALSE(no_exchange);
  EXPECT_EQ(no_exchange.error().Text(), "context exchange not found");
  mq.cleanup();
}

TEST(Rabbit, RoundTripSplitsTheRoutingKey) {
  struct Case {
    std::string name;
    int splitN;
    Parts want;
  };
  // splitN limits how many parts the routing key is split into: 2 gives "a" and "b.c", -1 splits
  // at every dot and 0 gives no parts.
  const std::vector<Case> cases = {
      {"splitN 2", 2, {"a", "b.c"}},
      {"splitN -1", -1, {"a", "b", "c"}},
      {"splitN 0", 0, {}},
  };
  std::deque<Collector> got(cases.size());  // outlives the consumers
  OPEN_RABBIT(mq);
  std::vector<std::string> exchanges;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own exchange, used as its queue name too, so a delivery can only come from
    // its own publish.
    const std::string exchange = testing::Unique(std::to_string(i));
    exchanges.push_back(exchange);
    ASSERT_TRUE(mq.client->Consume(With(exchange, exchange), {"a", "b", "c"}, c.splitN, got[i].handler()));
    const std::string payload = "payload " + c.name;
    ASSERT_TRUE(mq.client->Publish(With(exchange), {"a", "b", "c"}, payload));
    const auto msgs = got[i].Wait(payload);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].topic, "a.b.c");
    EXPECT_EQ(msgs[0].parts, c.want);
  }
  EXPECT_TRUE(mq_rabbit->Close());  // consumers stopped and joined, queues auto-deleted
  // Exchanges are deleted only after Close has stopped the consumers bound to them.
  for (const auto& e : exchanges) DeleteExchange(e);
}

TEST(Rabbit, DeliveriesComeInOrderFromConcurrentPublishers) {
  OPEN_RABBIT(mq);
  const std::string exchange = testing::Unique();
  std::mutex mu;
  std::vector<std::string> seen;
  // fetch_add returns the count before the increment, so a non-zero value means another handler
  // call was still running, which is counted as an overlap.
  std::atomic<int> inside{0}, overlaps{0};
  // The binding parts {"n", "*"} use the topic wildcard for one word, so "n.0" through "n.3" from
  // all four publishers match.
  ASSERT_TRUE(mq.client->Consume(With(exchange, testing::Unique("q")), {"n", "*"}, -1,
                                 [&](const std::string&, const std::vector<std::string>&, const std::string& p) {
                                   if (inside.fetch_add(1) != 0) overlaps++;
                                   {
                                     std::lock_guard lock(mu);
                                     seen.push_back(p);
                                   }
                                   inside.fetch_sub(1);
                                 }));
  // Publisher t sends t*1000+i as its i-th payload; for example, thread 2's message 7 is "2007".
  // This encodes the sender and its sequence number in one number.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> publishers;
  publishers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(mq.client->Publish(With(exchange), {"n", std::to_string(t)}, std::to_string(t * 1000 + i)));
    });
  for (auto& p : publishers) p.join();
  // Polls for at most 100 × 50 ms = 5 s until all 200 deliveries have arrived.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= size_t{kThreads} * kEach) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(overlaps.load(), 0);
  // Each publisher's messages keep their order.
  std::vector<int> last(kThreads, -1);
  for (const auto& p : seen) {
    const int v = std::stoi(p);
    // v / 1000 picks the publisher and v % 1000 is its sequence number, which must rise for that
    // publisher.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_TRUE(mq_rabbit->Close());
  DeleteExchange(exchange);
}

TEST(Rabbit, PublishedMessageIsTransientPlainText) {
  OPEN_RABBIT(mq);
  const std::string exchange = testing::Unique();
  // A raw consumer: an exclusive broker-named queue bound to the exchange.
  auto raw = Raw();
  auto ch = raw->OpenChannel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(Rabbit::NewExchange({raw.get(), *ch}, exchange));
  // The empty name lets the broker choose one; the arguments passive 0, durable 0, exclusive 1 and
  // auto_delete 1 tie the queue to this raw connection.
  auto* q = amqp_queue_declare(raw->state(), *ch, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  ASSERT_NE(q, nullptr);
  // The name is copied because the reply's memory belongs to the connection and is reused by the
  // calls that follow.
  const amqp_bytes_t qname = amqp_bytes_malloc_dup(q->queue);
  amqp_queue_bind(raw->state(), *ch, qname, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("a.b.c"),
                  amqp_empty_table);
  ASSERT_FALSE(raw->Check(amqp_get_rpc_reply(raw->state()), *ch));
  // no_ack is 1, so deliveries are acknowledged automatically and the test never acks.
  amqp_basic_consume(raw->state(), *ch, qname, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  ASSERT_FALSE(raw->Check(amqp_get_rpc_reply(raw->state()), *ch));
  amqp_bytes_free(qname);

  ASSERT_TRUE(mq.client->Publish(With(exchange), {"a", "b", "c"}, "hello"));
  amqp_envelope_t env;
  timeval tv{5, 0};
  const auto r = amqp_consume_message(raw->state(), &env, &tv, 0);
  ASSERT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL);
  const auto& p = env.message.properties;
  // Exactly these two property flags are set; any other property the client added would fail this
  // check.
  EXPECT_EQ(p._flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  EXPECT_EQ(std::string(static_cast<char*>(p.content_type.bytes), p.content_type.len), "text/plain");
  // AMQP delivery mode 1 is non-persistent and 2 is persistent.
  EXPECT_EQ(p.delivery_mode, 1);
  EXPECT_EQ(std::string(static_cast<char*>(env.routing_key.bytes), env.routing_key.len), "a.b.c");
  EXPECT_EQ(std::string(static_cast<char*>(env.message.body.bytes), env.message.body.len), "hello");
  amqp_destroy_envelope(&env);
  // Closing the raw connection removes its exclusive queue before the client is cleaned up and the
  // exchange deleted.
  raw.reset();
  mq.cleanup();
  DeleteExchange(exchange);
}

TEST(Rabbit, BrokerRefusalLeavesTheConnectionUsable) {
  OPEN_RABBIT(mq);
  // The broker closes the channel: a missing exchange.
  const auto r = mq.client->Publish(With(testing::Unique("missing")), {"a"}, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("404"), std::string::npos) << r.error().Text();
  // Three later publishes must all succeed, so that one refusal does not leave the client unable
  // to publish.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mq.client->Publish(With("amq.topic"), {"a"}, "x"));
  mq.cleanup();
}

TEST(Rabbit, UnSubscriptionOnItsOwnChannelLeavesTheConsumer) {
  Collector got;
  OPEN_RABBIT(mq);
  const std::string exchange = testing::Unique();
  ASSERT_TRUE(mq.client->Consume(With(exchange, testing::Unique("q")), {"a", "b"}, -1, got.handler()));
  // The unsubscription succeeds, yet the later message is still delivered once, so it does not
  // stop the consumer that Consume set up.
  ASSERT_TRUE(mq.client->UnSubscription(Context::Background(), {"a", "b"}));
  ASSERT_TRUE(mq.client->Publish(With(exchange), {"a", "b"}, "after"));
  EXPECT_EQ(got.Wait("after").size(), 1u);
  EXPECT_TRUE(mq_rabbit->Close());
  DeleteExchange(exchange);
}

TEST(Rabbit, IdleConnectionsSurviveTheHeartbeat) {
  Collector got;
  // A 1 s heartbeat: the broker drops a silent connection after about 2 s.
  OPEN_RABBIT(mq, RabbitOptions{.heartbeat = std::chrono::seconds(1)});
  const std::string exchange = testing::Unique();
  ASSERT_TRUE(mq.client->Consume(With(exchange, testing::Unique("q")), {"idle"}, -1, got.handler()));
  // 3.5 s of silence is longer than the window in which the broker drops an idle connection, so
  // success shows that heartbeats kept both connections alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_TRUE(mq.client->Publish(With(exchange), {"idle"}, "awake"));
  EXPECT_EQ(got.Wait("awake").size(), 1u);
  EXPECT_TRUE(mq_rabbit->Close());
  DeleteExchange(exchange);
}

TEST(Rabbit, CleanupStopsConsumersAndCloses) {
  Collector got;
  OPEN_RABBIT(mq);
  const std::string exchange = testing::Unique();
  for (const std::string key : {"x", "y"})
    ASSERT_TRUE(mq.client->Consume(With(exchange, testing::Unique(key)), {key}, -1, got.handler()));
  EXPECT_TRUE(mq_rabbit->Close());
  // A second Close also reports success.
  EXPECT_TRUE(mq_rabbit->Close()) << "idempotent";
  // Publishing after Close must fail, not reconnect.
  const auto after = mq.client->Publish(With(exchange), {"x"}, "late");
  EXPECT_FALSE(after);
  mq.cleanup();  // nothing left to close, nothing logged
  DeleteExchange(exchange);
}

}  // namespace
}  // namespace dravik::service::mq
