// End-to-end under the proxy variables that container platforms give every process: the real
// dravik binary with "http_proxy", "https_proxy", "HTTP_PROXY" and "HTTPS_PROXY" naming a
// proxy of the test's own that refuses everything, and a no-proxy list that names the
// servers' loopback address. The worker must start, take a job and complete it, and no
// connection may go to the proxy: the gateway (gRPC) and the platform API (libcurl) skip it
// by the list, the MQTT broker is always dialled directly. And an https platform reached
// through a CONNECT proxy that "HTTPS_PROXY" names: the job files the platform's result.
//
// Then the MQTT tunnel that paho is given as its proxy while "http_proxy" is set: another
// local process that reaches it before paho does, silent or talking, or floods it with
// connections, and brokers that never answer, refuse or have a host name that does not
// resolve, which must end the start as they do without the variable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/http/connect_proxy.h"
#include "tests/mocks/http/raw_server.h"
#include "tests/mocks/mq/foreign_client.h"
#include "tests/mocks/mq/mq_testing.h"

namespace dravik::e2e {
namespace {

namespace json = service::json;
using namespace std::chrono_literals;
using dravik::testing::HostPort;
using dravik::testing::ScopedEnv;
using dravik::testing::UnusedPort;
using service::http::testing::ConnectProxy;
using service::http::testing::MakeCertificate;
using service::mq::testing::HangingListener;
using service::mq::testing::RefusingProxy;

struct NoProxyCase {
  const char* name;
  std::optional<std::string> no_proxy, NO_PROXY;  // nothing: not set at all
};

// Each case has a fixture of its own: a gateway that served a killed worker could hand the
// next job to that worker's stream.
class ProxyTest : public ServiceTest, public ::testing::WithParamInterface<NoProxyCase> {
 protected:
  ProxyTest() : ServiceTest("proxy") {}
};

TEST_P(ProxyTest, ServesWhenTheNoProxyListNamesTheServers) {
  const NoProxyCase& c = GetParam();
  RefusingProxy proxy;
  // The child starts from this process's environment: none of the runner's lists may stay.
  const ScopedEnv lower("no_proxy", c.no_proxy), upper("NO_PROXY", c.NO_PROXY),
      grpc_only("no_grpc_proxy", std::nullopt);
  Start(Config(), Format::kYAML,
        {{"http_proxy", proxy.url()},
         {"https_proxy", proxy.url()},
         {"HTTP_PROXY", proxy.url()},
         {"HTTPS_PROXY", proxy.url()}});
  // The alarm count comes from the platform API, the job from the gateway.
  ExpectAlarmJobCompletes();
  const int broker_port = HostPort(mqtt_addr_).second;
  const auto ports = RemotePorts(child_->pid());
  EXPECT_TRUE(ports.count(broker_port)) << "no connection to the broker's port " << broker_port << ":" << Show(ports);
  const auto got = proxy.Got();
  EXPECT_TRUE(got.empty()) << got.size() << " connection(s) went to the proxy; the first sent: " << got.front();
}

INSTANTIATE_TEST_SUITE_P(Lists, ProxyTest,
                         ::testing::Values(
                             // gRPC reads this one itself; so does libcurl.
                             NoProxyCase{"no_proxy", "127.0.0.1", std::nullopt},
                             // gRPC does not read it: the engine client turns its proxy off.
                             NoProxyCase{"NO_PROXY", std::nullopt, "127.0.0.1"},
                             // gRPC knows no "*": the engine client turns its proxy off.
                             NoProxyCase{"no_proxy_all", "*", std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

class HttpsProxyTest : public ServiceTest {
 protected:
  HttpsProxyTest() : ServiceTest("proxy") {}
};

// "HTTPS_PROXY" names a CONNECT proxy and nothing is on the no-proxy lists: the platform
// (https, its certificate trusted through SSL_CERT_FILE) is reached through tunnels, and the
// job files the count of the platform's reply, as it does without a proxy. gRPC does not read
// "HTTPS_PROXY" (only the lower-case variables), so the gateway is dialled directly.
TEST_F(HttpsProxyTest, AJobFilesThePlatformsResultThroughATunnel) {
  const auto cert = MakeCertificate(dir_, "platform", "IP:127.0.0.1");
  auto tls = stand_ins::platform::PlatformStandIn::Start(
      {.port = 0, .token = platform_->token(), .observer = {}, .cert_file = cert.first, .key_file = cert.second});
  ASSERT_TRUE(tls) << tls.error().Text();
  platform_ = std::move(*tls);
  ConnectProxy proxy;
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : {"no_proxy", "NO_PROXY", "no_grpc_proxy", "https_proxy", "http_proxy", "HTTP_PROXY",
                           "grpc_proxy", "all_proxy", "ALL_PROXY"})
    unset.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  auto config = Config();
  Set(config, "API", "Schema", "https");
  Start(config, Format::kYAML, {{"HTTPS_PROXY", proxy.Url()}, {"SSL_CERT_FILE", cert.first}});
  for (int i = 0; i < 2; ++i) ExpectAlarmJobCompletes();

  EXPECT_GE(proxy.tunnels(), 1);
  const std::string connect = "CONNECT " + platform_->host() + " HTTP/1.1\r\n";
  for (const auto& request : proxy.Requests()) EXPECT_EQ(request.substr(0, connect.size()), connect);
  int alarm_queries = 0;
  for (const auto& request : platform_->Requests()) alarm_queries += request.path == stand_ins::platform::kWarningPath;
  EXPECT_EQ(alarm_queries, 2);
}

constexpr const char* kCreateError = "创建MQTT客户端错误: ";

// A blocking loopback connection to `port` whose connect and reads wait 10 s at most; -1 when
// refused.
int Connect(int port) { return service::mq::testing::ConnectLoopback(port, 10s); }

// Everything the peer sends until it closes (or 10 s pass without a byte).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Whether every thread of process `pid` is stopped.
bool Stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) continue;  // the thread has gone
    if (line[paren + 2] != 'T' && line[paren + 2] != 't') return false;
  }
  return true;
}

// The bytes of an MQTT 3.1.1 CONNECT of a client "racer", clean session, keep-alive 60 s.
const std::string kMqttConnect("\x10\x11\x00\x04MQTT\x04\x02\x00\x3c\x00\x05racer", 19);

class TunnelTest : public ServiceTest {
 protected:
  TunnelTest() : ServiceTest("tunnel") {}

  // Starts dravik with "http_proxy" set and stops it at its MQTT tunnel before paho has
  // connected to it, as a local process watching the socket table can: the child runs in
  // steps of a fraction of a millisecond, stopped in between, until it is seen listening.
  // When paho had connected before the stop, the child is killed and started again. The
  // tunnel's port, with the child stopped (SIGCONT goes on), or none when paho came first
  // in every start.
  std::optional<int> StopAtTheTunnel() {
    constexpr int kStarts = 20;
    for (int start = 0; start < kStarts; ++start) {
      // Listeners that are there before the start are not the child's.
      std::set<std::string> others;
      for (const TcpSocket& s : TcpTable(::getpid()))
        if (s.state == kTcpListening) others.insert(s.inode);
      json::Object config = Config();
      config.Set("PrintConfig", true);  // what it prints must not name the tunnel's credential
      // The gateway and the platform API skip the proxy by the list; paho reads no list.
      Start(config, Format::kYAML, {{"http_proxy", proxy_.url()}, {"no_proxy", "127.0.0.1"}});
      const pid_t pid = child_->pid();
      std::optional<int> port;
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until && child_->Running()) {
        ::kill(pid, SIGSTOP);
        for (const TcpSocket& s : TcpTable(pid)) {
          if (s.state != kTcpListening || others.count(s.inode)) continue;
          if (SocketInodes(pid).count(s.inode)) {
            port = s.local_port;
            break;
          }
          others.insert(s.inode);
        }
        if (port) break;
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(200us);
      }
      if (!port) {
        ADD_FAILURE() << "dravik never listened for its MQTT tunnel:\n" << child_->Stderr();
        return std::nullopt;
      }
      EXPECT_TRUE(Eventually([&] { return Stopped(pid); }, 5s));
      tunnel_port_ = *port;
      // paho's socket towards the tunnel, or the tunnel's accepted one, is the child's.
      const std::set<std::string> inodes = SocketInodes(pid);
      bool paho_first = false;
      for (const TcpSocket& s : TcpTable(pid))
        paho_first = paho_first || (s.state != kTcpListening && inodes.count(s.inode) &&
                                    (s.local_port == *port || s.remote_port == *port));
      if (!paho_first) {
        std::cout << "stopped at the tunnel before paho in start " << start + 1 << "\n";
        return port;
      }
      child_.reset();
    }
    return std::nullopt;
  }

  // Connects to dravik's MQTT tunnel before paho does (see StopAtTheTunnel) and sends `sent`.
  // The racer's socket, or -1 when paho came first in every start.
  int RaceForTheTunnel(const std::string& sent) {
    const std::optional<int> port = StopAtTheTunnel();
    if (!port) return -1;
    // The kernel completes the connection while the child is stopped: it is first in the queue.
    const int racer = Connect(*port);
    if (racer >= 0 && !sent.empty()) {
      EXPECT_EQ(::send(racer, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
    }
    ::kill(child_->pid(), SIGCONT);
    return racer;
  }

  // Whether the child's one connection to the broker is there (the service's), within 10 s.
  bool JoinedToTheBroker() const {
    const int broker_port = HostPort(mqtt_addr_).second;
    return Eventually([&] { return RemotePorts(child_->pid()).count(broker_port) == 1; }, 10s);
  }

  RefusingProxy proxy_;
  int tunnel_port_ = 0;
};

TEST_F(TunnelTest, SilentRacerNeitherDelaysNorFailsTheStart) {
  const int racer = RaceForTheTunnel("");
  ASSERT_GE(racer, 0) << "paho reached the tunnel first in every start";
  const auto raced = std::chrono::steady_clock::now();
  EXPECT_TRUE(JoinedToTheBroker()) << child_->Stderr();
  // Within the 3 s that a client of dravik's own is given for its request: paho did not
  // wait behind the racer (it used to fail after 10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - raced, 3s);
  ExpectAlarmJobCompletes();
  EXPECT_TRUE(child_->Running()) << child_->Stderr();
  // Another process's client: answered and closed at once, unread.
  const std::string reply = ReadToEnd(racer);
  EXPECT_EQ(reply.rfind("HTTP/1.1 407 ", 0), 0u) << reply;
  ::close(racer);
  // The tunnel takes nothing more once the service's connection is joined.
  const int late = Connect(tunnel_port_);
  EXPECT_EQ(late, -1);
  if (late >= 0) ::close(late);
  EXPECT_TRUE(proxy_.Got().empty());
  // The tunnel's URL, credential and all, is paho's alone.
  for (const std::string& out : {child_->Stdout(), child_->Stderr()}) {
    EXPECT_EQ(out.find("@127.0.0.1:"), std::string::npos) << out;
  }
}

TEST_F(TunnelTest, RacerWithoutTheCredentialGets407AndNoSession) {
  const int racer = RaceForTheTunnel("CONNECT " + mqtt_addr_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + kMqttConnect);
  ASSERT_GE(racer, 0) << "paho reached the tunnel first in every start";
  const std::string reply = ReadToEnd(racer);
  ::close(racer);
  EXPECT_EQ(reply.rfind("HTTP/1.1 407 ", 0), 0u) << reply;
  // One HTTP answer and the close: no CONNACK from the broker behind it.
  EXPECT_EQ(reply.find("\r\n\r\n"), reply.size() - 4) << reply;
  EXPECT_TRUE(JoinedToTheBroker()) << child_->Stderr();
  ExpectAlarmJobCompletes();
  EXPECT_EQ(RemotePorts(child_->pid()).count(HostPort(mqtt_addr_).second), 1u);
  EXPECT_TRUE(child_->Running()) << child_->Stderr();
}

// Other local processes keep 100 connections to the tunnel open, silent or each sending a
// CONNECT without the credential, and replace each one that the tunnel closes; they are
// there before paho connects (the child is stopped at its tunnel meanwhile). The start
// succeeds as without them, a few starts in a row.
TEST_F(TunnelTest, FloodOfOtherProcessesNeitherDelaysNorFailsTheStart) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"silent", ""},
      {"CONNECT without the credential", "CONNECT " + mqtt_addr_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}};
  constexpr int kStarts = 3;
  for (const Case& c : cases) {
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(start));
      const std::optional<int> port = StopAtTheTunnel();
      ASSERT_TRUE(port) << "paho reached the tunnel first in every start";
      service::mq::testing::Flood flood(*port, c.sent, 100);
      ASSERT_TRUE(flood.Ready(10s));
      ::kill(child_->pid(), SIGCONT);
      const auto flooded = std::chrono::steady_clock::now();
      EXPECT_TRUE(JoinedToTheBroker()) << child_->Stderr();
      const std::chrono::duration<double> joined = std::chrono::steady_clock::now() - flooded;
      ExpectAlarmJobCompletes();
      EXPECT_TRUE(child_->Running()) << child_->Stderr();
      const auto counts = flood.Stop();
      ASSERT_TRUE(counts);
      std::cout << c.name << ", start " << start << ": joined to the broker " << joined.count()
                << " s after the child went on; the flood started " << counts->opened << " connects, " << counts->closed
                << " connections closed by the tunnel\n";
      EXPECT_GE(counts->closed, 100);  // the flood's first connections were all closed
      EXPECT_TRUE(proxy_.Got().empty());
      // A clean stop, so that no job of the next start goes to this worker's stream.
      child_->Signal(SIGTERM);
      EXPECT_TRUE(child_->Wait(10s)) << child_->Stderr();
    }
  }
}

// kUnresolvable: a host name with an empty label, which glibc refuses before asking a name
// server.
enum class BrokerKind { kHanging, kSilent, kRefusing, kUnresolvable };

struct BrokerCase {
  const char* name;
  BrokerKind kind;
  bool http_proxy;
};

void PrintTo(const BrokerCase& c, std::ostream* os) { *os << c.name; }

// Each case is a test of its own, so that ctest runs the 20-second ones side by side.
class UnansweringBrokerTest : public ServiceTest, public ::testing::WithParamInterface<BrokerCase> {
 protected:
  UnansweringBrokerTest() : ServiceTest("broker") {}
};

TEST_P(UnansweringBrokerTest, EndsTheStartAsWithoutAProxy) {
  const BrokerCase& c = GetParam();
  RefusingProxy proxy;
  HangingListener hanging;
  // Connections complete in the kernel and wait in its queue; nobody reads or answers them.
  int silent_port = 0;
  const int silent = service::mq::testing::ListenLoopback(16, &silent_port);
  ASSERT_GE(silent, 0);
  const int port = c.kind == BrokerKind::kHanging  ? hanging.port()
                   : c.kind == BrokerKind::kSilent ? silent_port
                                                   : UnusedPort();
  const ScopedEnv unset("http_proxy", std::nullopt);
  json::Object config = Config();
  Set(config, "MQTT", "Host", c.kind == BrokerKind::kUnresolvable ? "a..b" : "127.0.0.1");
  Set(config, "MQTT", "Port", port);
  std::map<std::string, std::string> env;
  if (c.http_proxy) env = {{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}};
  const auto started = std::chrono::steady_clock::now();
  Start(config, Format::kYAML, env);
  const auto status = child_->Wait(60s);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  ::close(silent);
  ASSERT_TRUE(status) << "still running after 60 s:\n" << child_->Stderr();
  EXPECT_EQ(*status, 1);
  const bool at_once = c.kind == BrokerKind::kRefusing || c.kind == BrokerKind::kUnresolvable;
  const std::string want = std::string(kCreateError) +
                           (c.kind == BrokerKind::kUnresolvable ? "dial tcp: lookup a..b: Name or service not known"
                            : c.kind == BrokerKind::kRefusing   ? "MQTT error [-1]: TCP/TLS connect failure"
                                                                : "MQTT error [-1]: TCP connect timeout");
  EXPECT_NE(child_->Stderr().find(want), std::string::npos) << child_->Stderr();
  const std::string err = child_->Stderr();
  const size_t line = err.find(kCreateError);
  std::cout << c.name << ": exit " << status.value_or(-1) << " after " << took.count()
            << " s: " << (line == std::string::npos ? "" : err.substr(line, err.find('"', line) - line)) << "\n";
  if (at_once) {
    EXPECT_LT(took, 10s);
  } else {
    // paho's connect time-out of 20 s, not its 10 s wait for a proxy's answer.
    EXPECT_GT(took, 15s);
    EXPECT_LT(took, 45s);
  }
  EXPECT_TRUE(proxy.Got().empty());
}

INSTANTIATE_TEST_SUITE_P(Brokers, UnansweringBrokerTest,
                         ::testing::Values(BrokerCase{"hanging_connect_direct", BrokerKind::kHanging, false},
                                           BrokerCase{"hanging_connect_tunnel", BrokerKind::kHanging, true},
                                           BrokerCase{"silent_broker_direct", BrokerKind::kSilent, false},
                                           BrokerCase{"silent_broker_tunnel", BrokerKind::kSilent, true},
                                           BrokerCase{"refusing_port_direct", BrokerKind::kRefusing, false},
                                           BrokerCase{"refusing_port_tunnel", BrokerKind::kRefusing, true},
                                           BrokerCase{"unresolvable_host_direct", BrokerKind::kUnresolvable, false},
                                           BrokerCase{"unresolvable_host_tunnel", BrokerKind::kUnresolvable, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dravik::e2e
