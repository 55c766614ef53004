/*
 * Tests the connection-string builders, the debug-mode and log-hook checks, the empty process-wide
 * record, and decoding of a JSON document into Config. Most fields stay at their defaults, which
 * shows what each builder writes for unset values.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>

#include "service/util/json/json.h"

namespace dravik::service::config {
namespace {

TEST(Settings, BuildersAndTests) {
  struct Case {
    std::string got, want;
  };
  MQTT m;
  m.Host = "127.0.0.1";
  RabbitMQ r;
  r.Host = "h", r.Port = 5672, r.Username = "u", r.Password = "p";
  MySQL my;
  my.Host = "db", my.Port = 3306, my.User = "u", my.Password = "p", my.DBName = "x", my.Parameters = "a=1";
  Postgres pg;
  pg.Host = "db", pg.Port = 5432, pg.User = "u", pg.Password = "p", pg.DBName = "x", pg.SSLMode = "disable";
  const Case cases[] = {
      {m.DNS(), "tcp://127.0.0.1:0"},
      {r.DNS(), "amqp://u:p@h:5672/"},
      {my.DSN(), "u:p@tcp(db:3306)/x?a=1"},
      {pg.DSN(), "host=db port=5432 user=u dbname=x password=p sslmode=disable"},
      {Sqlite3{}.DSN(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  Config cfg;
  cfg.RunMode = "debug";
  EXPECT_TRUE(cfg.IsDebugMode());
  // The match is exact: a different case, a trailing blank and the empty string all fail.
  for (const char* mode : {"Debug", "debug ", ""}) {
    cfg.RunMode = mode;
    EXPECT_FALSE(cfg.IsDebugMode()) << mode;
  }
  EXPECT_TRUE(LogHook{"mongo"}.IsMongo());
  EXPECT_FALSE(LogHook{"Mongo"}.IsMongo());
  EXPECT_TRUE(C->RunMode.empty());
}

TEST(Settings, DecodeWithoutLogSectionLeavesLevelZero) {
  Config cfg;
  // The keys are lower-case, yet they fill RunMode and Redis. With no Log section, Level keeps its
  // zero default.
  ASSERT_TRUE(json::Unmarshal(R"({"runmode":"release","redis":{"addrs":["a:1"],"type":"cluster"}})", cfg));
  EXPECT_EQ(cfg.RunMode, "release");
  EXPECT_EQ(cfg.Log.Level, 0);
  EXPECT_EQ(cfg.Redis.Addrs, std::vector<std::string>{"a:1"});
  EXPECT_EQ(cfg.Redis.Type, "cluster");
}

}  // namespace
}  // namespace dravik::service::config
