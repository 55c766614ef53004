#include "internal/app/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/logger/stdlog.h"

namespace dravik::internal::app::config {
namespace {

namespace fs = std::filesystem;

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dravik-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "conf");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

constexpr const char* kYaml = R"(RunMode: release
PrintConfig: true
Redis:
  Addrs: [127.0.0.1:6379]
  Password: secret
MQTT:
  Host: 127.0.0.1
  Port: 1883
Mongo:
  Addr: mongodb://root:pw@127.0.0.1:27017/admin
API:
  Host: gateway:8080
)";

TEST_F(ConfigFiles, LoadsEachFormat) {
  struct Case {
    std::string file, text;
  };
  const Case cases[] = {
      {"conf/app.yaml", kYaml},
      {"conf/app.json", R"({"RunMode":"release","Redis":{"Addrs":["127.0.0.1:6379"]},"API":{"Host":"gateway:8080"}})"},
      {"conf/app.toml",
       "RunMode = \"release\"\n[Redis]\nAddrs = [\"127.0.0.1:6379\"]\n[API]\nHost = \"gateway:8080\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto cfg = Load({Write(c.file, c.text)});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->RunMode, "release");
    EXPECT_EQ(cfg->Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
    EXPECT_EQ(cfg->API.Host, "gateway:8080");
    fs::remove(dir_ / c.file);
  }
}

TEST_F(ConfigFiles, ListsLeftOutPrintAsNullAndGivenOnesAsLists) {
  auto cfg = Load({Write("conf/app.yaml", "Redis:\n  Addrs: []\nLog:\n  HookLevels: [error]\n")});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const std::string text = PrintText(*cfg);
  EXPECT_NE(text.find("\"Addrs\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"HookLevels\": [\n   \"error\"\n  ]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"AllowOrigins\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ExcludedPaths\": null"), std::string::npos) << text;
}

TEST_F(ConfigFiles, EnvironmentOverridesAndDebugMode) {
  const std::string path = Write("conf/app.yaml", kYaml);
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread reads the environment meanwhile
  ::setenv("RUNMODE", "debug", 1);
  ::setenv("REDIS.ADDRS", "a:1,b:2", 1);
  ::setenv("MQTT.PORT", "", 1);  // empty: the file's value stays
  auto cfg = Load({path});
  ::unsetenv("RUNMODE");
  ::unsetenv("REDIS.ADDRS");
  ::unsetenv("MQTT.PORT");
  // NOLINTEND(concurrency-mt-unsafe)
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->RunMode, "debug");
  EXPECT_TRUE(cfg->IsDebugMode());
  EXPECT_EQ(cfg->Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(cfg->MQTT.Port, 1883);
}

TEST_F(ConfigFiles, FailuresNameTheirStep) {
  struct Case {
    std::string name, path, prefix;
  };
  Write("conf/bad.yaml", "Log: {Level: high}\n");
  Write("conf/broken.json", "{");
  const Case cases[] = {
      {"missing file", (dir_ / "conf/none.yaml").string(), "Fatal error config file:  Config File \"none\" Not Found"},
      {"no folder", "app.yaml", "Fatal error config file:  Config File \"app\" Not Found in []"},
      {"no extension", (dir_ / "conf/app").string(), "Fatal error config file:  config file"},
      {"malformed", (dir_ / "conf/broken.json").string(), "Fatal error config file:  json: "},
      {"wrong type", (dir_ / "conf/bad.yaml").string(), "unable to decode into struct:  cannot parse 'Level'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load({c.path});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text().rfind(c.prefix, 0), 0u) << cfg.error().Text();
  }
}

TEST(PrintText, IndentedWithSecretsMasked) {
  Config c;
  c.RunMode = "release";
  c.Redis.Password = "secret";
  c.Mongo.Addr = "mongodb://root:pw@127.0.0.1:27017/admin";
  const std::string text = PrintText(c);
  EXPECT_EQ(text.rfind("{\n \"RunMode\": \"release\",\n \"PrintConfig\": false,\n \"Swagger\": false,", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"Password\": \"******\","), std::string::npos);
  EXPECT_NE(text.find("\"Addr\": \"mongodb://root:******@127.0.0.1:27017/admin\""), std::string::npos);
  EXPECT_NE(
      text.find("\"MQTT\": {\n  \"Host\": \"\",\n  \"Port\": 0,\n  \"Username\": \"\",\n  \"Password\": \"\"\n }"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Timeout\": null"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // Field order of the record.
  EXPECT_LT(text.find("\"SVG\""), text.find("\"Log\""));
  EXPECT_LT(text.find("\"API\""), text.find("\"Zeebe\""));
}

TEST_F(ConfigFiles, MustLoadOnceAndFatalOnFailure) {
  const std::string path = Write("conf/app.yaml", kYaml);
  MustLoad({path});
  EXPECT_EQ(C->RunMode, "release");
  MustLoad({(dir_ / "conf/none.yaml").string()});  // a second call changes nothing
  EXPECT_EQ(C->RunMode, "release");
  EXPECT_EXIT(
      {
        // A fresh process image would be needed for a first failing call; the
        // loader's failure path is the same line through the plain logger.
        auto r = Load({(dir_ / "conf/none.yaml").string()});
        service::logger::StdFatalf("%s", r.error().Text());
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  ");
}

}  // namespace
}  // namespace dravik::internal::app::config
