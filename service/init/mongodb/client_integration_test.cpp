#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/testing.h"
#include "service/logger/logger.h"
#include "service/logger/logger_testing.h"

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
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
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

}  // namespace
}  // namespace dravik::service::mongodb
