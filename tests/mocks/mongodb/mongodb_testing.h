// Test helpers: the MongoDB-protocol stand-in that scripts/servers starts
// (DRAVIK_TEST_MONGO; tests skip without it and fail when it is set but
// unreachable) and a fixture with a database of the test's own, dropped
// after the test. Tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/mongodb/mongodb_testing.h is for tests only: link dravik_mongodb_mocks"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "service/init/mongodb/client.h"
#include "tests/mocks/env/env_testing.h"

namespace dravik::service::mongodb::testing {

inline std::optional<std::string> MongoURI() { return dravik::testing::Env("DRAVIK_TEST_MONGO"); }

// `uri` with one more option; a test server that is down fails in seconds, not 30.
inline std::string WithOption(std::string uri, std::string_view option) {
  const auto scheme = uri.find("://");
  if (uri.find('/', scheme == std::string::npos ? 0 : scheme + 3) == std::string::npos) uri += '/';
  uri += uri.find('?') == std::string::npos ? '?' : '&';
  return uri.append(option);
}

inline config::Mongo TestSettings(std::string uri) {
  return config::Mongo{.Addr = WithOption(std::move(uri), "serverSelectionTimeoutMS=2000"),
                       .DBName = "",
                       .PoolSize = 4,
                       .HeartbeatInterval = 10,
                       .MaxConnIdleTime = 30};
}

// A client of the stand-in and a database named after the running test.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto uri = MongoURI();
    if (!uri) {
      GTEST_SKIP() << "DRAVIK_TEST_MONGO is not set";
    }
    auto opened = NewMongoDB(TestSettings(*uri));
    cleanup_ = opened.cleanup;
    ASSERT_FALSE(opened.error) << opened.error->Text();
    client_ = opened.client;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = std::string("dravik_") + info->test_suite_name() + "_" + info->name();
    for (char& ch : db_) {
      if (ch == '/' || ch == '.' || ch == ' ' || ch == '$') ch = '_';
    }
    ASSERT_TRUE(client_->DropDatabase(Context::Background(), db_));
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(client_->DropDatabase(Context::Background(), db_));
    }
    if (cleanup_) cleanup_();
  }

  mongodb::Collection Coll(std::string name) const { return client_->Collection(db_, std::move(name)); }

  std::shared_ptr<Client> client_;
  init::Cleanup cleanup_;
  std::string db_;
};

}  // namespace dravik::service::mongodb::testing
