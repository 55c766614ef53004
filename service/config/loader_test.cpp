/*
 * Tests the configuration loader through its public functions. It covers splitting paths into a
 * Source, parsing the same settings from YAML, TOML and JSON, overriding leaves from a stubbed
 * environment, weak decoding of mistyped values, rejecting bad texts, and finding a file on disk.
 * Most tests decode into the Config record, so parsing, environment override and decoding are
 * checked together in the order a caller runs them.
 */
#include "service/config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "service/config/config.h"

namespace dravik::service::config {
namespace {

// Each case traces the split. "a/b.c.toml" is cut at the last "/" into "a/" and "b.c.toml", then
// at the last "." into "b.c" and "toml". "a/.json" gives an empty base name, so the default
// "config" stays. "a/app." gives an empty type, so "env" stays. With two paths, the later one's
// name and type win while both folders are kept.
TEST(Loader, SourceFromPaths) {
  struct Case {
    std::vector<std::string> paths;
    std::string name, type;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {{"./app.yaml"}, "app", "yaml", {"./"}},
      {{"/etc/dravik/conf.toml"}, "conf", "toml", {"/etc/dravik/"}},
      {{"app.json"}, "app", "json", {}},
      {{"conf/app"}, "app", "env", {"conf/"}},
      {{"a/x.json", "b/y.yml"}, "y", "yml", {"a/", "b/"}},
      {{"a/.json"}, "config", "json", {"a/"}},
      {{"a/app."}, "app", "env", {"a/"}},
      {{"a/b.c.toml"}, "b.c", "toml", {"a/"}},
  };
  // The last path labels a failure, because that is the path that sets the name and type.
  for (const auto& c : cases) {
    const Source s = SourceFromPaths(c.paths);
    EXPECT_EQ(s.name, c.name) << c.paths.back();
    EXPECT_EQ(s.type, c.type) << c.paths.back();
    EXPECT_EQ(s.dirs, c.dirs) << c.paths.back();
  }
}

// The keys are in mixed case, which ParseConfig lower-cases. Password is quoted, so it stays the
// text "007". The Unknown section has no field in Config; the record decoder skips an unmatched
// key without an error.
constexpr const char* kYaml = R"(
RunMode: release
PrintConfig: true
Log:
  Level: 5
  Format: json
Redis:
  Type: cluster
  Addrs: ["127.0.0.1:7001", "127.0.0.1:7002"]
  Password: "007"
Mongo:
  Addr: mongodb://127.0.0.1:27017
  PoolSize: 20
  HeartbeatInterval: 10
Unknown:
  Anything: 1
)";

constexpr const char* kToml = R"(
RunMode = "release"
PrintConfig = true
[Log]
Level = 5
Format = "json"
[Redis]
Type = "cluster"
Addrs = ["127.0.0.1:7001", "127.0.0.1:7002"]
Password = "007"
[Mongo]
Addr = "mongodb://127.0.0.1:27017"
PoolSize = 20
HeartbeatInterval = 10
)";

// Keys spelled "runMode" and "LOG" check that the case of a key does not matter once it is parsed.
constexpr const char* kJson = R"({"runMode":"release","PrintConfig":true,"LOG":{"level":5,"format":"json"},
  "Redis":{"Type":"cluster","Addrs":["127.0.0.1:7001","127.0.0.1:7002"],"Password":"007"},
  "Mongo":{"Addr":"mongodb://127.0.0.1:27017","PoolSize":20,"HeartbeatInterval":10}})";

// The std::map runs the three formats in key order, and SCOPED_TRACE names the format in any
// failure.
TEST(Loader, TheThreeFormatsDecodeAlike) {
  for (const auto& [type, text] :
       std::map<std::string, std::string>{{"yaml", kYaml}, {"toml", kToml}, {"json", kJson}}) {
    SCOPED_TRACE(type);
    auto tree = ParseConfig(type, text);
    ASSERT_TRUE(tree) << tree.error().Text();
    Config c;
    auto r = DecodeWeak(*tree, c);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(c.RunMode, "release");
    EXPECT_TRUE(c.PrintConfig);
    EXPECT_EQ(c.Log.Level, 5);
    EXPECT_EQ(c.Log.Format, "json");
    EXPECT_EQ(c.Redis.Type, "cluster");
    // Addrs is a real list in all three texts, so no comma splitting is involved here.
    EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
    EXPECT_EQ(c.Redis.Password, "007");
    EXPECT_EQ(c.Mongo.PoolSize, 20u);
    EXPECT_EQ(c.Mongo.HeartbeatInterval, 10);
  }
}

TEST(Loader, EnvironmentOverridesTheKeysTheFileHolds) {
  auto tree = ParseConfig("yaml", kYaml);
  ASSERT_TRUE(tree);
  // The keys are the upper-cased dotted paths of leaves already in the file. REDIS.ADDRS replaces
  // a list with a text that the vector decoder splits at commas, and "false" is read weakly as a
  // bool. The empty REDIS.PASSWORD leaves "007" in place. MONGO.DBNAME has no leaf in the YAML, so
  // it is never looked up and DBName decodes to empty.
  const std::map<std::string, std::string> env{
      {"RUNMODE", "debug"},           {"LOG.LEVEL", "2"},
      {"REDIS.ADDRS", "a:1,b:2,c:3"}, {"REDIS.PASSWORD", ""},  // empty: no override
      {"MONGO.DBNAME", "x"},                                   // not in the file: not looked up
      {"PRINTCONFIG", "false"}};
  // The stub replaces ProcessEnv, so the real process environment is never read.
  ApplyEnvironment(*tree, [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  Config c;
  ASSERT_TRUE(DecodeWeak(*tree, c));
  EXPECT_EQ(c.RunMode, "debug");
  EXPECT_EQ(c.Log.Level, 2);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(c.Redis.Password, "007");
  EXPECT_EQ(c.Mongo.DBName, "");
  EXPECT_FALSE(c.PrintConfig);
}

TEST(Loader, WeakDecoding) {
  struct Case {
    const char* name;
    const char* yaml;
    bool ok;
  };
  // Each snippet is decoded alone into a fresh Config, and ok says whether decoding must succeed.
  // Texts are read as numbers ("0x10") or bools ("T"), and a float is accepted for an integer
  // field. The number -1 is below the zero minimum that DecodeWeakInt receives for an unsigned
  // field. A list for Log fails because the record decoder requires a map.
  const Case cases[] = {
      {"text number", "Log: {Level: '7'}", true},
      {"hex text", "Log: {Level: '0x10'}", true},
      {"float truncates", "Mongo: {PoolSize: 3.9}", true},
      {"bool text", "PrintConfig: 'T'", true},
      {"number to text", "RunMode: 12", true},
      {"single value as list", "Redis: {Addrs: a:1}", true},
      {"word for number", "Log: {Level: high}", false},
      {"word for bool", "PrintConfig: maybe", false},
      {"negative unsigned", "Mongo: {PoolSize: -1}", false},
      {"too large for 16 bits", "Mongo: {HeartbeatInterval: 70000}", false},
      {"map for text", "RunMode: {a: 1}", false},
      {"list for section", "Log: [1, 2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = ParseConfig("yaml", c.yaml);
    ASSERT_TRUE(tree) << tree.error().Text();
    Config cfg;
    EXPECT_EQ(DecodeWeak(*tree, cfg).has_value(), c.ok);
  }
  // This checks the values, not only success. '0x10' reads as 16, the number 12 becomes the text
  // "12", and the text "a:1" with no comma splits into a one-element list.
  Config cfg;
  ASSERT_TRUE(DecodeWeak(*ParseConfig("yaml", "Log: {Level: '0x10'}\nRunMode: 12\nRedis: {Addrs: a:1}"), cfg));
  EXPECT_EQ(cfg.Log.Level, 16);
  EXPECT_EQ(cfg.RunMode, "12");
  EXPECT_EQ(cfg.Redis.Addrs, std::vector<std::string>{"a:1"});
}

TEST(Loader, BadFilesAreErrors) {
  struct Case {
    const char* type;
    const char* text;
  };
  // Three texts with syntax errors, an unsupported type, and a YAML document whose root is a list
  // rather than a map must all fail.
  const Case cases[] = {{"json", "{"}, {"yaml", "a: [1"}, {"toml", "a = "}, {"xml", "<a/>"}, {"yaml", "- 1\n- 2"}};
  for (const auto& c : cases) EXPECT_FALSE(ParseConfig(c.type, c.text)) << c.type << ": " << c.text;
  EXPECT_EQ(ParseConfig("xml", "").error().Text(), "Unsupported Config Type \"xml\"");
  // The env type reads KEY=value lines: the # line is skipped, the export prefix and the quotes
  // around the value are dropped, and keys are lower-cased as in the other formats.
  auto env = ParseConfig("env", "# comment\nRUNMODE=debug\nexport LOG_LEVEL=\"5\"\n");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env->Find("runmode"), Value("debug"));
  EXPECT_EQ(*env->Find("log_level"), Value("5"));
}

TEST(Loader, ReadConfigFindsTheBaseNameInTheFolders) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps concurrent runs of this test from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("dravik-loader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "app.yaml") << kYaml;
  // SourceFromPaths gives the name "app", the type "yaml" and one folder, so ReadConfig looks for
  // app.yaml there.
  auto tree = ReadConfig(SourceFromPaths({dir.string() + "/app.yaml"}));
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(*tree->Find("runmode"), Value("release"));

  auto missing = ReadConfig(SourceFromPaths({dir.string() + "/none.yaml"}));
  ASSERT_FALSE(missing);
  // The expected text shows the folder without the trailing "/" that SourceFromPaths kept.
  EXPECT_EQ(missing.error().Text(), "Config File \"none\" Not Found in [\"" + dir.string() + "\"]");
  // A bare file name yields no folder, so there is nowhere to look and the listed folders are
  // empty.
  auto no_dir = ReadConfig(SourceFromPaths({"app.yaml"}));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text(), "Config File \"app\" Not Found in []");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dravik::service::config
