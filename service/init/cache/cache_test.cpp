/*
 * Runs the record cache against a real MongoDB and Redis named by environment variables, once for
 * a single Redis node and once for a cluster. It skips when the variables are unset. Each run uses
 * its own project name, so its hash keys and database can be removed afterwards.
 */
#include "service/init/cache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "service/init/cache/table/table.h"
#include "service/init/mongodb/operations.h"
#include "service/init/redisdb/redisdb.h"

namespace dravik::service::cache {
namespace {

// An unset variable and an empty one both count as absent.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// One cache over the single Redis node or the cluster, with the store stand-in.
class CacheTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const char* mongo = Env("DRAVIK_TEST_MONGO");
    const char* redis = Env(GetParam() ? "DRAVIK_TEST_REDIS_CLUSTER" : "DRAVIK_TEST_REDIS");
    if (mongo == nullptr || redis == nullptr) GTEST_SKIP() << "DRAVIK_TEST_MONGO and DRAVIK_TEST_REDIS* are not set";
    config::Redis r;
    r.Type = GetParam() ? "cluster" : "";
    std::string addrs = redis;
    // Splits the comma-separated address list. The loop runs while start is within the text, so
    // "h1,h2" gives two addresses and a trailing comma adds an empty one.
    for (size_t start = 0, at; start <= addrs.size(); start = at + 1) {
      at = addrs.find(',', start);
      if (at == std::string::npos) at = addrs.size();
      r.Addrs.push_back(addrs.substr(start, at - start));
    }
    // The password is used only for the single node.
    if (!GetParam() && Env("DRAVIK_TEST_REDIS_PASSWORD")) r.Password = Env("DRAVIK_TEST_REDIS_PASSWORD");
    auto rc = redisdb::NewRedisDB(r);
    ASSERT_FALSE(rc.error) << rc.error->Text();
    redis_ = rc.client;
    redis_cleanup_ = rc.cleanup;
    config::Mongo m;
    m.Addr = mongo;
    auto mc = mongodb::NewMongoDB(m);
    ASSERT_FALSE(mc.error) << mc.error->Text();
    mongo_ = mc.client;
    mongo_cleanup_ = mc.cleanup;
    // The process id and the parameter keep concurrent runs, and the two instances, apart.
    project_ = "cache_test_" + std::to_string(::getpid()) + (GetParam() ? "_c" : "_s");
  }
  void TearDown() override {
    if (redis_) (void)redis_->Del(ctx_, {project_ + "/table", project_ + "/table/lock"});
    if (mongo_) (void)mongo_->DropDatabase(ctx_, project_);
    if (redis_cleanup_) redis_cleanup_();
    if (mongo_cleanup_) mongo_cleanup_();
  }
  // A missing field shows as the error text in angle brackets instead of failing the test.
  std::string Field(const std::string& key, const std::string& field) {
    auto v = redis_->HGet(ctx_, key, field);
    return v ? *v : "<" + v.error().Text() + ">";
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  init::Cleanup redis_cleanup_, mongo_cleanup_;
  std::string project_;
};

TEST_P(CacheTest, HitIsReturnedAsStored) {
  // The cached text is not JSON; GetByDB returns it unchecked, and only table::Get reports failure
  // on it.
  ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/table", {{"t1", redisdb::Arg("not json {")}}));
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "t1");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "not json {");
  Value v;
  EXPECT_FALSE(table::Get(ctx_, *redis_, *mongo_, project_, "t1", v));
}

TEST_P(CacheTest, MissForAMissingRecordCachesAnEmptyMap) {
  // With no document, the empty map is both returned and cached, and the lock field is set to "0".
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "none");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "{}");
  EXPECT_EQ(Field(project_ + "/table", "none"), "{}");
  EXPECT_EQ(Field(project_ + "/table/lock", "none"), "0");
  // Created later in the store, it still reads as cached.
  Value doc = json::Object{{"id", "none"}, {"name", "late"}};
  ASSERT_TRUE(mongodb::SaveOne(ctx_, mongo_->Collection(project_, "table"), doc));
  EXPECT_EQ(*GetByDB(ctx_, *redis_, *mongo_, project_, "table", "none"), "{}");
}

TEST_P(CacheTest, MissForAStoredRecordReadsAndFillsTheCache) {
  Value doc = json::Object{{"id", "ws1"}, {"name", "设备台账"}, {"schema", json::Object{{"b", 1}, {"a", 2}}}};
  ASSERT_TRUE(mongodb::SaveOne(ctx_, mongo_->Collection(project_, "table"), doc));
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "ws1");
  ASSERT_TRUE(text) << text.error().Text();
  // The schema keys were given as b, a, and the text has them as a, b.
  EXPECT_EQ(*text, R"({"id":"ws1","name":"设备台账","schema":{"a":2,"b":1}})");
  EXPECT_EQ(Field(project_ + "/table", "ws1"), *text);
  Value decoded;
  ASSERT_TRUE(table::Get(ctx_, *redis_, *mongo_, project_, "ws1", decoded));
  EXPECT_EQ(*decoded.Find("name"), Value("设备台账"));
}

TEST_P(CacheTest, UpdateReplacesTheRecordAndKeepsTheLock) {
  // A lock already present is kept, because Update sets it only when absent, while the second
  // update overwrites the record.
  ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/table/lock", {{"r", redisdb::Arg("7")}}));
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "r", json::Object{{"v", 1}}));
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "r", json::Object{{"v", 2}}));
  EXPECT_EQ(Field(project_ + "/table", "r"), R"({"v":2})");
  EXPECT_EQ(Field(project_ + "/table/lock", "r"), "7");
  // NaN cannot be serialized, so Update fails before sending anything.
  auto bad = Update(ctx_, *redis_, project_, "table", "r", Value(std::nan("")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("序列化数据错误, ", 0), 0u);
}

// false is the single node and true the cluster; the names label the instances.
INSTANTIATE_TEST_SUITE_P(Redis, CacheTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Cluster" : "SingleNode"; });

}  // namespace
}  // namespace dravik::service::cache
