#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/error.h"
#include "service/logger/logger.h"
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

// The server's id of the connection that a find used. The find and a hello
// run on one client, whose one connection to the server carries both.
Result<int64_t> ConnectionOfFind(const Collection& coll) {
  int64_t id = 0;
  auto r = coll.Run([&](mongoc_collection_t* c) -> Result<> {
    auto filter = internal::NewBson();
    internal::CursorPtr cursor(mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return FromBsonError(err);
    auto hello = internal::NewBson();
    BSON_APPEND_INT32(hello.get(), "hello", 1);
    internal::Reply reply;
    if (!mongoc_collection_command_simple(c, hello.get(), nullptr, reply.out(), &err)) return FromBsonError(err);
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &reply.doc(), "connectionId")) return errors::Plain("hello without connectionId");
    id = bson_iter_as_int64(&it);
    return {};
  });
  if (!r) return r.error();
  return id;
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

}  // namespace
}  // namespace dravik::service::mongodb
