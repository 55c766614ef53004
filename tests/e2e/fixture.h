// ServiceTest: the fixture of the end-to-end and fault tests. Each test gets a project of its
// own (a token for it in the Redis hash "authToken", its MongoDB database dropped afterwards),
// an in-process gateway stand-in and platform stand-in, a directory for its files (kept when
// the test fails), and the real dravik binary started on a configuration file there. A test
// skips when the servers of scripts/servers are not configured and fails when they are
// configured but cannot be reached.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/e2e/fixture.h is for tests only: link dravik_e2e_fixture"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/util/json/json.h"
#include "tests/e2e/child.h"
#include "tests/e2e/config_file.h"
#include "tests/e2e/jobs.h"
#include "tests/e2e/own_server.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/platform/platform.h"

namespace dravik::e2e {

inline constexpr const char* kJobType = "StatisticsNode";
inline constexpr const char* kElement = "stats";
inline constexpr const char* kStartLine = "服务启动，运行模式：";

// A job's whole road, from creation to its outcome at the gateway.
inline constexpr std::chrono::seconds kJobTimeout{15};

// `v` as compact JSON; "<absent>" for none.
std::string Compact(const service::json::Value* v);
// `text` parsed as JSON, or `text` itself as a JSON text when it is none.
service::json::Value ParseOr(const std::string& text);
// One line of /proc/<pid>/net/tcp or tcp6.
struct TcpSocket {
  std::string state;  // "01" established, "0A" listening, as the kernel writes it
  int local_port = 0;
  int remote_port = 0;
  std::string inode;
};
inline constexpr const char* kTcpEstablished = "01";
inline constexpr const char* kTcpListening = "0A";
// Every TCP socket of the network namespace that process `pid` is in, whoever holds it.
std::vector<TcpSocket> TcpTable(pid_t pid);
// The inodes of the sockets that process `pid` holds.
std::set<std::string> SocketInodes(pid_t pid);
// The remote ports of the established TCP connections that process `pid` holds.
std::multiset<int> RemotePorts(pid_t pid);
// " p1 p2 ...", for failure messages.
std::string Show(const std::multiset<int>& ports);

class ServiceTest : public ::testing::Test {
 protected:
  // `kind` names the projects and directories of the tests: "e2e", "fault".
  explicit ServiceTest(std::string kind) : kind_(std::move(kind)) {}

  void SetUp() override;
  void TearDown() override;

  // The configuration of a healthy run over MQTT, logging to standard error at debug level.
  service::json::Object Config() const;
  static void Set(service::json::Object& config, const std::string& section, const std::string& key,
                  service::json::Value v);

  void Start(const service::json::Object& config, Format f = Format::kYAML,
             const std::map<std::string, std::string>& env = {});
  void StartWithFile(const std::string& path, const std::map<std::string, std::string>& env = {});

  // A job of the node's type for this test's project, with `node_config` as the node's configuration.
  int64_t CreateJob(const char* node_config);
  // The job's result under its element id once it has completed; a failure or time-out fails the test.
  service::json::Value Outcome(int64_t key);
  // An alarm job, completed with the count of alarms.
  void ExpectAlarmJobCompletes();

  // The project's token, valid for an hour, in `redis`.
  void SeedToken(service::redisdb::RedisClient& redis) const;
  // The schema of the worksheet "设备台账" (id ws1, createTime a date) in database `db`.
  static void InsertWorksheetSchema(service::mongodb::Client& mongo, const std::string& db);

  std::string redis_addr_, mqtt_addr_, mongo_uri_, project_, dir_;
  std::shared_ptr<service::redisdb::RedisClient> redis_;
  std::shared_ptr<service::mongodb::Client> mongo_;
  std::function<void()> mongo_cleanup_;
  std::unique_ptr<stand_ins::gateway::GatewayStandIn> gateway_;
  std::unique_ptr<stand_ins::platform::PlatformStandIn> platform_;
  std::unique_ptr<Child> child_;

 private:
  std::string kind_;
};

}  // namespace dravik::e2e
