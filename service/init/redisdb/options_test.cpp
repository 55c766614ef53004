/*
 * Table tests for the pure option rules: case-insensitive cluster detection, per-processor pool
 * sizing, the doubling back-off, and the default values.
 */
#include "service/init/redisdb/options.h"

#include <gtest/gtest.h>

namespace dravik::service::redisdb {
namespace {

using std::chrono::milliseconds;

TEST(IsClusterTypeTest, OnlyTheWordClusterInAnyCase) {
  struct Case {
    std::string type;
    bool cluster;
  };
  // A leading space or extra letters fail, since the match is on the whole string.
  const std::vector<Case> cases = {
      {"CLUSTER", true}, {"cluster", true},   {"Cluster", true},   {"cLuStEr", true},
      {"", false},       {"clusterx", false}, {" cluster", false}, {"single", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsClusterType(c.type), c.cluster);
  }
}

TEST(PoolSizeForTest, PerProcessorDefaults) {
  struct Case {
    std::string name;
    int pool_size;
    bool cluster;
    unsigned processors;
    int want;
  };
  // With 8 processors the defaults are 10 × 8 and 5 × 8; a processor count of zero is raised to
  // one, and any non-positive pool_size falls back to the default.
  const std::vector<Case> cases = {
      {"single default", 0, false, 8, 80},
      {"cluster default, per node", 0, true, 8, 40},
      {"unknown processor count counts as one", 0, false, 0, 10},
      {"set size wins", 3, true, 8, 3},
      {"negative is the default", -1, false, 2, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.pool_size = c.pool_size;
    EXPECT_EQ(PoolSizeFor(o, c.cluster, c.processors), c.want);
  }
}

TEST(BackoffTest, DoublesFrom8msTo512ms) {
  const Options o;
  // The index is the retry number: 8 ms doubled once per retry, held at 512 ms from retry 6 on.
  const std::vector<milliseconds> want = {milliseconds(8),   milliseconds(16),  milliseconds(32),
                                          milliseconds(64),  milliseconds(128), milliseconds(256),
                                          milliseconds(512), milliseconds(512), milliseconds(512)};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Backoff(o, static_cast<int>(i)), want[i]);
  }
  // The loop ends at the cap, so a count of 1000 still gives 512 ms.
  EXPECT_EQ(Backoff(o, 1000), milliseconds(512));
}

TEST(OptionsTest, Defaults) {
  const Options o;
  EXPECT_EQ(o.dial_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.pool_timeout, std::chrono::seconds(11));
  EXPECT_EQ(o.idle_timeout, std::chrono::minutes(5));
  EXPECT_EQ(o.max_retries, 3);
  EXPECT_EQ(o.pool_size, 0);
}

}  // namespace
}  // namespace dravik::service::redisdb
