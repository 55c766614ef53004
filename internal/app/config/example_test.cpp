// conf/app.example.yaml, the sample configuration that the README runs: it loads, holds
// exactly the keys of Config (no misspelt key that loading would silently ignore, none left
// out, so that each can be overridden from the environment), explains every key, and sets a
// log level that writes start-up errors.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <set>
#include <string>

#include "internal/app/config/config.h"
#include "service/logger/format.h"
#include "service/util/json/json.h"

namespace dravik::internal::app::config {
namespace {

namespace json = service::json;

constexpr const char* kExample = DRAVIK_SOURCE_DIR "/conf/app.example.yaml";

std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The dotted paths ("Mongo.Addr") of the keys that are not sections.
void KeyPaths(const json::Value& v, const std::string& path, std::set<std::string>& out) {
  if (const json::Object* o = v.GetObject(); o && !o->empty()) {
    for (const auto& m : *o) KeyPaths(m.value, Join(path, m.key), out);
    return;
  }
  out.insert(path);
}

void KeyPaths(const YAML::Node& n, const std::string& path, std::set<std::string>& out) {
  if (n.IsMap() && n.size() > 0) {
    for (const auto& kv : n) KeyPaths(kv.second, Join(path, kv.first.Scalar()), out);
    return;
  }
  out.insert(path);
}

std::string Listed(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += " " + p;
  return out;
}

TEST(ExampleConfig, HoldsExactlyTheKeysOfTheConfiguration) {
  // Every field as the record declares it: encoding the empty record writes them all.
  auto encoded = json::Marshal(Config{});
  ASSERT_TRUE(encoded) << encoded.error().Text();
  auto record = json::Parse(*encoded);
  ASSERT_TRUE(record) << record.error().Text();
  std::set<std::string> declared, written;
  KeyPaths(*record, "", declared);
  KeyPaths(YAML::LoadFile(kExample), "", written);

  std::set<std::string> unknown, missing;
  for (const auto& p : written)
    if (!declared.count(p)) unknown.insert(p);
  for (const auto& p : declared)
    if (!written.count(p)) missing.insert(p);
  EXPECT_TRUE(unknown.empty()) << "keys the configuration does not have (spelt as its fields):" << Listed(unknown);
  EXPECT_TRUE(missing.empty()) << "keys the example leaves out:" << Listed(missing);
}

TEST(ExampleConfig, CommentsEveryKey) {
  std::ifstream in(kExample);
  ASSERT_TRUE(in) << kExample;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t colon = line.find(':', start);
    ASSERT_NE(colon, std::string::npos) << "line " << number << ": " << line;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    if (value == std::string::npos) continue;  // a section
    EXPECT_NE(line.find(" # ", value), std::string::npos) << "line " << number << " has no comment: " << line;
  }
}

TEST(ExampleConfig, LoadsWritesStartUpErrorsAndMasksItsPasswords) {
  auto c = Load({kExample});
  ASSERT_TRUE(c) << c.error().Text();
  // At level 0, the default, a failed start-up ends without its error line.
  EXPECT_GE(c->Log.Level, service::logger::ErrorLevel);
  EXPECT_FALSE(c->Mongo.Addr.empty());
  ASSERT_FALSE(c->Redis.Addrs.empty());
  ASSERT_FALSE(c->Redis.Password.empty());
  ASSERT_FALSE(c->RabbitMQ.Password.empty());
  const std::string printed = PrintText(*c);
  for (const std::string& secret : {c->Redis.Password, c->MQTT.Password, c->RabbitMQ.Password})
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " is shown:\n" << printed;
}

}  // namespace
}  // namespace dravik::internal::app::config
