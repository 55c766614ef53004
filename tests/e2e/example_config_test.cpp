// The sample configuration conf/app.example.yaml, end to end: the real dravik started on the
// file as the tree has it, pointed at this run's servers and stand-ins by environment
// overrides of the file's dotted key names alone (MONGO.ADDR, REDIS.ADDRS, ...), as an
// operator would move it to other hosts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include "tests/e2e/fixture.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/mongodb/mongodb_testing.h"
#include "tests/mocks/mq/mq_testing.h"
#include "tests/mocks/redisdb/redisdb_testing.h"

namespace dravik::e2e {
namespace {

using namespace std::chrono_literals;
using dravik::testing::HostPort;
using dravik::testing::UnusedPort;
using service::redisdb::testing::Env;

constexpr const char* kExample = DRAVIK_SOURCE_DIR "/conf/app.example.yaml";

class ExampleConfigTest : public ServiceTest {
 protected:
  ExampleConfigTest() : ServiceTest("example") {}

  // Every address and login of the example, moved to this run's servers and stand-ins.
  std::map<std::string, std::string> Overrides() const {
    const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr_);
    return {
        {"MONGO.ADDR", service::mongodb::testing::WithOption(mongo_uri_, "serverSelectionTimeoutMS=2000")},
        {"REDIS.ADDRS", redis_addr_},
        {"REDIS.PASSWORD", Env("DRAVIK_TEST_REDIS_PASSWORD").value_or("")},
        {"MQTT.HOST", mqtt_host},
        {"MQTT.PORT", std::to_string(mqtt_port)},
        {"MQTT.USERNAME", Env("DRAVIK_TEST_MQTT_USER").value_or("")},
        {"MQTT.PASSWORD", Env("DRAVIK_TEST_MQTT_PASSWORD").value_or("")},
        {"API.HOST", platform_->host()},
        {"ZEEBE.GATEWAYADDRESS", gateway_->address()},
    };
  }

  void ExpectStopsWithStatusZero(int sig, const std::string& signal_line) {
    child_->Signal(sig);
    const auto status = child_->Wait(10s);
    ASSERT_TRUE(status) << "still running 10 s after the signal:\n" << child_->Stderr();
    EXPECT_EQ(*status, 0) << child_->Stderr();
    const std::string err = child_->Stderr();
    const size_t received = err.find(signal_line);
    ASSERT_NE(received, std::string::npos) << err;
    EXPECT_NE(err.find("服务退出", received), std::string::npos) << err;
  }
};

TEST_F(ExampleConfigTest, ServesAJobAndStopsWithStatusZeroOnAnInterrupt) {
  StartWithFile(kExample, Overrides());
  ExpectAlarmJobCompletes();
  EXPECT_NE(child_->Stderr().find(std::string(kStartLine) + "release，"), std::string::npos) << child_->Stderr();
  ExpectStopsWithStatusZero(SIGINT, "接收到信号[Interrupt]");
}

TEST_F(ExampleConfigTest, WritesTheLineOfAFailedStartUp) {
  auto env = Overrides();
  env["REDIS.PASSWORD"] = "not-the-password";
  StartWithFile(kExample, env);
  const auto status = child_->Wait(20s);
  ASSERT_TRUE(status) << "still running with a wrong Redis password:\n" << child_->Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(child_->Stderr().find("level=error msg=\"Redis客户端Ping错误: "), std::string::npos) << child_->Stderr();
}

TEST_F(ExampleConfigTest, ServesOverAMQPWhenTheEnvironmentSelectsIt) {
  const auto amqp = Env("DRAVIK_TEST_AMQP");
  if (!amqp) GTEST_SKIP() << "DRAVIK_TEST_AMQP is not set";
  const auto [host, port] = HostPort(*amqp);
  ASSERT_TRUE(TcpOpen(host, port)) << "the AMQP broker is set but cannot be reached: " << *amqp;
  auto env = Overrides();
  env["MQ.MQTYPE"] = "RABBIT";
  // Were the MQTT section still used, start-up would fail on this port.
  env["MQTT.PORT"] = std::to_string(UnusedPort());
  env["RABBITMQ.HOST"] = host;
  env["RABBITMQ.PORT"] = std::to_string(port);
  env["RABBITMQ.USERNAME"] = Env("DRAVIK_TEST_AMQP_USER").value_or("");
  env["RABBITMQ.PASSWORD"] = Env("DRAVIK_TEST_AMQP_PASSWORD").value_or("");
  env["RABBITMQ.VHOST"] = Env("DRAVIK_TEST_AMQP_VHOST").value_or("");
  StartWithFile(kExample, env);
  ExpectAlarmJobCompletes();
  ExpectStopsWithStatusZero(SIGTERM, "接收到信号[Terminated]");
}

}  // namespace
}  // namespace dravik::e2e
