#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/error.h"
#include "service/init/mongodb/internal/collection.h"
#include "service/init/mongodb/internal/pool.h"
#include "service/init/mongodb/internal/uri.h"
#include "service/logger/logger.h"
#include "tests/e2e/child.h"
#include "tests/mocks/logger/logger_testing.h"
#include "tests/mocks/mongodb/mongodb_testing.h"

namespace dravik::service::mongodb {
namespace {

class NewMongoDBStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto uri = testing::MongoURI();
    if (!uri) {
      GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set";
    }
    opened = NewMongoDB(testing::TestSettings(*uri));
    ASSERT_FALSE(opened.error) << opened.error->Text();
    ASSERT_NE(opened.client, nullptr);
    ASSERT_TRUE(opened.cleanup);
  }
  init::Opened<std::shared_ptr<Client>> opened;
};

TEST_F(NewMongoDBStandIn, OpensPingsAndCleansUp) {
  EXPECT_TRUE(opened.client->Ping(Context::Background()));

  auto out = std::make_shared<logger::CaptureWriter>();
  logger::SetOutput(out);
  opened.cleanup();
  logger::SetOutput(nullptr);
  EXPECT_TRUE(out->Lines().empty());
  const auto after = opened.client->Ping(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "client is disconnected");
}

TEST_F(NewMongoDBStandIn, ManyThreadsShareTheClient) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (opened.client->Ping(Context::Background())) {
          ++ok;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  opened.cleanup();
}

// What `fn` reads with the collection, on one client of its pool.
Result<int64_t> Int64With(const Collection& coll, const std::function<Result<int64_t>(mongoc_collection_t*)>& fn) {
  int64_t out = 0;
  auto r = internal::RunOn(Context::Background(), coll, [&](mongoc_collection_t* c) -> Result<void> {
    auto got = fn(c);
    if (!got) return got.error();
    out = *got;
    return {};
  });
  if (!r) return r.error();
  return out;
}

// Runs `cmd` on the collection's database; the integer `field` of the reply.
Result<int64_t> Int64Reply(mongoc_collection_t* c, const bson_t& cmd, const char* field) {
  internal::Reply reply;
  bson_error_t err;
  if (!mongoc_collection_command_simple(c, &cmd, nullptr, reply.out(), &err)) return FromBsonError(err);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply.doc(), field)) return errors::Plain(std::string("a reply without ") + field);
  return bson_iter_as_int64(&it);
}

// The server's id of the connection that a find used. The find and a hello
// run on one client, whose one connection to the server carries both.
Result<int64_t> ConnectionOfFind(const Collection& coll) {
  return Int64With(coll, [](mongoc_collection_t* c) -> Result<int64_t> {
    auto filter = internal::NewBson();
    internal::CursorPtr cursor(mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return FromBsonError(err);
    auto hello = internal::NewBson();
    BSON_APPEND_INT32(hello.get(), "hello", 1);
    return Int64Reply(c, *hello, "connectionId");
  });
}

TEST(MaxConnIdleTime, IdleConnectionIsReplacedOnItsNextUse) {
  const auto uri = testing::MongoURI();
  if (!uri) {
    GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set";
  }
  struct Case {
    const char* name;
    uint16_t max_idle_s;
    std::chrono::milliseconds pause;
    bool new_connection;
  };
  // MaxConnIdleTime counts whole seconds, so the pauses are real ones.
  const std::vector<Case> cases = {
      {"idle past the limit", 1, std::chrono::milliseconds(1500), true},
      {"used again at once", 1, std::chrono::milliseconds(0), false},
      {"no limit", 0, std::chrono::milliseconds(1500), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = testing::TestSettings(*uri);
    settings.PoolSize = 1;
    settings.MaxConnIdleTime = c.max_idle_s;
    auto opened = NewMongoDB(settings);
    ASSERT_FALSE(opened.error) << opened.error->Text();
    const auto coll = opened.client->Collection("dravik_MaxConnIdleTime", "records");
    const auto first = ConnectionOfFind(coll);
    ASSERT_TRUE(first) << first.error().Text();
    std::this_thread::sleep_for(c.pause);
    const auto second = ConnectionOfFind(coll);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(*first != *second, c.new_connection) << *first << " then " << *second;
    opened.cleanup();
  }
}

// What the stand-in counts (`counter`: "standInHellos", the hello / isMaster
// commands; "standInEndSessions", the endSessions commands) of the
// connections whose handshake named the application `app`, read through `reader`.
Result<int64_t> CountOf(const Client& reader, const char* counter, const std::string& app) {
  return Int64With(reader.Collection("admin", "counts"), [&](mongoc_collection_t* c) {
    auto cmd = internal::NewBson();
    BSON_APPEND_INT32(cmd.get(), counter, 1);
    BSON_APPEND_UTF8(cmd.get(), "appName", app.c_str());
    return Int64Reply(c, *cmd, "n");
  });
}

Result<int64_t> HellosOf(const Client& reader, const std::string& app) { return CountOf(reader, "standInHellos", app); }

// An idle client still checks the server every HeartbeatInterval, on the
// pool's thread (before, only a call made it check).
TEST(HeartbeatInterval, IdleClientChecksTheServer) {
  const auto uri = testing::MongoURI();
  if (!uri) {
    GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set";
  }
  const std::string app = "dravik-heartbeat-" + std::to_string(::getpid());
  auto settings = testing::TestSettings(testing::WithOption(*uri, "appname=" + app));
  settings.HeartbeatInterval = 1;
  auto opened = NewMongoDB(settings);
  ASSERT_FALSE(opened.error) << opened.error->Text();
  auto reader = NewMongoDB(testing::TestSettings(*uri));  // names no application
  ASSERT_FALSE(reader.error) << reader.error->Text();

  const auto before = HellosOf(*reader.client, app);
  ASSERT_TRUE(before) << before.error().Text();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto after = HellosOf(*reader.client, app);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_GE(*after - *before, 2) << *before << " then " << *after;
  opened.cleanup();
  reader.cleanup();
}

// A stand-in of the test's own on `port` (0: a free one), and the port it
// serves; with `sessions`, its clients use server sessions.
std::pair<std::unique_ptr<e2e::Child>, int> StartStandIn(const std::string& dir, int port, bool sessions = false) {
  static int runs = 0;
  std::vector<std::string> argv{"/usr/bin/python3", DRAVIK_SOURCE_DIR "/tests/stand_ins/mongo/mongo_stand_in.py",
                                "--port", std::to_string(port)};
  if (sessions) argv.emplace_back("--sessions");
  auto child =
      std::make_unique<e2e::Child>(argv, dir, "mongo-" + std::to_string(::getpid()) + "-" + std::to_string(++runs),
                                   std::map<std::string, std::string>{});
  constexpr std::string_view kListening = "listening on 127.0.0.1:";
  if (!child->WaitForStderr(std::string(kListening), std::chrono::seconds(20))) return {std::move(child), 0};
  const std::string err = child->Stderr();
  return {std::move(child), std::atoi(err.c_str() + err.find(kListening) + kListening.size())};
}

Result<void> PingWith(mongoc_client_t* client) {
  auto cmd = internal::NewBson();
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  internal::Reply reply;
  bson_error_t err;
  if (!mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, reply.out(), &err)) return FromBsonError(err);
  return {};
}

// When the server goes away, the pool's thread notices it and closes the
// idle clients, whose connections died with it; once the server is back, a
// call connects afresh. A server that comes back before the next round is
// noticed too: its answer comes on another connection, from another process.
TEST(HeartbeatInterval, LostServerClosesTheIdleClients) {
  if (!testing::MongoURI()) {
    GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set (the stand-in may not be installed)";
  }
  struct Case {
    const char* name;
    bool back_at_once;  // started again before the next round, which comes 3 s after the last
  };
  for (const auto& c : {Case{"stopped", false}, Case{"restarted", true}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = ::testing::TempDir();
    std::unique_ptr<e2e::Child> server;
    int port = 0;
    std::tie(server, port) = StartStandIn(dir, 0);
    ASSERT_NE(port, 0) << server->Stderr();
    auto uri = internal::URIFor(testing::TestSettings("mongodb://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(uri) << uri.error().Text();
    auto made = internal::Pool::New(std::move(*uri), {.max_size = 2, .heartbeat = std::chrono::seconds(3)});
    ASSERT_TRUE(made) << made.error().Text();
    const auto& pool = *made;
    ASSERT_TRUE(pool->Run(Context::Background(), PingWith));
    // Right after a round (the first one runs at start), which saw the server.
    ASSERT_TRUE(e2e::Eventually([&] { return pool->Stats().checks > 0; }, std::chrono::seconds(20)));

    server->Signal(SIGTERM);
    ASSERT_TRUE(server->Wait(std::chrono::seconds(20)));
    auto start_again = [&] {
      int again = 0;
      std::tie(server, again) = StartStandIn(dir, port);
      return again == port;
    };
    if (c.back_at_once) {
      ASSERT_TRUE(start_again()) << server->Stderr();
    }
    ASSERT_TRUE(e2e::Eventually([&] { return pool->Stats().lost_closed > 0; }, std::chrono::seconds(20)));
    auto stats = pool->Stats();
    EXPECT_EQ(stats.lost_closed, 1u);
    EXPECT_EQ(stats.open, 0u);

    if (!c.back_at_once) {
      ASSERT_TRUE(start_again()) << server->Stderr();
    }
    ASSERT_TRUE(pool->Run(Context::Background(), PingWith));
    stats = pool->Stats();
    EXPECT_EQ(stats.made, 2u);
    EXPECT_EQ(stats.open, 1u);
    EXPECT_TRUE(pool->Close());
  }
}

// `n` clients of the pool behind `client`, each used for a ping at once
// (so that, with sessions, each keeps one), and given back.
void UseClients(const Client& client, int n) {
  const auto coll = client.Collection("admin", "clients");
  std::barrier all_in(n);
  std::vector<std::thread> calls;
  calls.reserve(n);
  for (int i = 0; i < n; ++i)
    calls.emplace_back([&] {
      EXPECT_TRUE(internal::RunOn(Context::Background(), coll, [&](mongoc_collection_t* c) -> Result<void> {
        all_in.arrive_and_wait();
        auto cmd = internal::NewBson();
        BSON_APPEND_INT32(cmd.get(), "ping", 1);
        internal::Reply reply;
        bson_error_t err;
        if (!mongoc_collection_command_simple(c, cmd.get(), nullptr, reply.out(), &err)) return FromBsonError(err);
        return {};
      }));
    });
  for (auto& t : calls) t.join();
}

// The lines of `lines` that contain `text`.
size_t LinesWith(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

constexpr std::string_view kSessionsNotEnded = "sessions not ended, clients closed: ";

// With the server answering, every client ends its sessions as it closes.
TEST(Close, AnsweringServerHasEverySessionEnded) {
  if (!testing::MongoURI()) {
    GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set (the stand-in may not be installed)";
  }
  auto [server, port] = StartStandIn(::testing::TempDir(), 0, true);
  ASSERT_NE(port, 0) << server->Stderr();
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port);
  const std::string app = "dravik-close-" + std::to_string(::getpid());
  auto settings = testing::TestSettings(testing::WithOption(uri, "appname=" + app));
  settings.PoolSize = 20;
  auto opened = NewMongoDB(settings);
  ASSERT_FALSE(opened.error) << opened.error->Text();
  auto reader = NewMongoDB(testing::TestSettings(uri));
  ASSERT_FALSE(reader.error) << reader.error->Text();
  UseClients(*opened.client, 5);
  const auto pool = opened.client->Collection("admin", "clients").pool();
  ASSERT_EQ(pool->Stats().open, 5u);

  auto out = std::make_shared<logger::CaptureWriter>();
  logger::SetOutput(out);
  opened.cleanup();
  logger::SetOutput(nullptr);
  EXPECT_EQ(LinesWith(out->Lines(), kSessionsNotEnded), 0u);
  EXPECT_EQ(pool->Stats().reset_closed, 0u);
  const auto ended = CountOf(*reader.client, "standInEndSessions", app);
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 5);
  reader.cleanup();
}

// A server stopped (it accepts connections and never answers) or gone: the
// 20 clients close without ending their sessions, so closing waits about
// one check (connectTimeoutMS, 1 s here) rather than a server selection or
// socket time-out (2 s here) for each client in turn, 40 s.
TEST(Close, ServerNotAnsweringCostsOneWaitNotOnePerClient) {
  if (!testing::MongoURI()) {
    GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set (the stand-in may not be installed)";
  }
  constexpr int kClients = 20;
  for (const int sig : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(sig == SIGSTOP ? "stopped" : "gone");
    auto [server, port] = StartStandIn(::testing::TempDir(), 0, true);
    ASSERT_NE(port, 0) << server->Stderr();
    const std::string app = "dravik-close-" + std::to_string(::getpid()) + "-" + std::to_string(sig);
    auto settings =
        testing::TestSettings(testing::WithOption("mongodb://127.0.0.1:" + std::to_string(port),
                                                  "appname=" + app + "&connectTimeoutMS=1000&socketTimeoutMS=2000"));
    settings.PoolSize = kClients;
    settings.HeartbeatInterval = 1;
    auto opened = NewMongoDB(settings);
    ASSERT_FALSE(opened.error) << opened.error->Text();
    UseClients(*opened.client, kClients);
    const auto pool = opened.client->Collection("admin", "clients").pool();
    ASSERT_EQ(pool->Stats().open, static_cast<size_t>(kClients));
    // Past the clients' own heartbeat: each would check the server again
    // before ending its sessions.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    auto out = std::make_shared<logger::CaptureWriter>();
    logger::SetOutput(out);
    server->Signal(sig);
    const auto start = std::chrono::steady_clock::now();
    opened.cleanup();
    const auto took = std::chrono::steady_clock::now() - start;
    logger::SetOutput(nullptr);
    EXPECT_LT(took, std::chrono::seconds(6)) << "one wait is about 1 s; one per client would be 40 s";
    // Reset by Close, or by the thread's round that found the server lost.
    EXPECT_EQ(pool->Stats().reset_closed, static_cast<size_t>(kClients));
    EXPECT_LE(LinesWith(out->Lines(), kSessionsNotEnded), 1u);

    if (sig == SIGSTOP) {
      server->Signal(SIGCONT);
      auto reader = NewMongoDB(testing::TestSettings("mongodb://127.0.0.1:" + std::to_string(port)));
      ASSERT_FALSE(reader.error) << reader.error->Text();
      const auto ended = CountOf(*reader.client, "standInEndSessions", app);
      ASSERT_TRUE(ended) << ended.error().Text();
      EXPECT_EQ(*ended, 0);
      reader.cleanup();
    }
  }
}

}  // namespace
}  // namespace dravik::service::mongodb
