/*
 * Tests the driver glue: that the installed log handler maps each libmongoc level onto the
 * logger's and keeps the driver's text, that a refused URI option is logged through it, and that
 * AppendDeadline adds maxTimeMS only for a live context with a deadline.
 */
#include "service/init/mongodb/internal/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::mongodb::internal {
namespace {

class DriverLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // InitDriver comes before the output swap so that the handler is installed; calls from later
    // tests do nothing.
    InitDriver();
    logger::SetOutput(out_);
    logger::SetLevel(logger::DebugLevel);
  }
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::SetLevel(logger::InfoLevel);
  }
  std::shared_ptr<logger::CaptureWriter> out_ = std::make_shared<logger::CaptureWriter>();
};

TEST_F(DriverLog, LevelsMapToOurs) {
  struct Case {
    mongoc_log_level_t level;
    std::string want;  // part of the line
  };
  const std::vector<Case> cases = {
      {MONGOC_LOG_LEVEL_ERROR, "level=error"},     {MONGOC_LOG_LEVEL_CRITICAL, "level=error"},
      {MONGOC_LOG_LEVEL_WARNING, "level=warning"}, {MONGOC_LOG_LEVEL_MESSAGE, "level=debug"},
      {MONGOC_LOG_LEVEL_INFO, "level=debug"},      {MONGOC_LOG_LEVEL_DEBUG, "level=debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const size_t before = out_->Lines().size();
    // Through the driver, so the installed handler is what is tested.
    mongoc_log(c.level, "cluster", "%s", "50% done");
    const auto lines = out_->Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find(c.want), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("mongoc cluster: 50% done"), std::string::npos) << lines.back();
  }
}

TEST_F(DriverLog, RefusedOptionIsLoggedNotPrinted) {
  mongoc_uri_t* uri = mongoc_uri_new("mongodb://127.0.0.1:1/");
  ASSERT_NE(uri, nullptr);
  // The driver refuses a heartbeat of 0 and reports it through its log, so the captured line must
  // come from our logger.
  EXPECT_FALSE(mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 0));
  mongoc_uri_destroy(uri);
  const auto lines = out_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("heartbeatfrequencyms"), std::string::npos) << lines.back();
}

TEST(AppendDeadline, Cases) {
  struct Case {
    const char* name;
    Context ctx;
    bool ok;
    bool has_max_time;
  };
  auto [canceled, cancel] = Context::Background().WithCancel();
  cancel();
  const std::vector<Case> cases = {
      {"no deadline", Context::Background(), true, false},
      {"deadline ahead", Context::Background().WithTimeout(std::chrono::seconds(5)), true, true},
      {"deadline passed", Context::Background().WithTimeout(-std::chrono::seconds(1)), false, false},
      {"canceled", canceled, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bson_t opts = BSON_INITIALIZER;
    const auto r = AppendDeadline(c.ctx, opts);
    EXPECT_EQ(bool(r), c.ok);
    bson_iter_t it;
    const bool has = bson_iter_init_find(&it, &opts, "maxTimeMS");
    EXPECT_EQ(has, c.has_max_time);
    if (has) {
      // Five seconds from a fresh context, rounded up, is at most 5000 ms; the lower bound of 4000
      // leaves a second for slow runs.
      EXPECT_GT(bson_iter_as_int64(&it), 4000);
      EXPECT_LE(bson_iter_as_int64(&it), 5000);
    }
    bson_destroy(&opts);
  }
}

}  // namespace
}  // namespace dravik::service::mongodb::internal
