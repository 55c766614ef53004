// End-to-end under the proxy variables that container platforms give every process: the real
// dravik binary with "http_proxy", "https_proxy", "HTTP_PROXY" and "HTTPS_PROXY" naming a
// proxy of the test's own that refuses everything, and a no-proxy list that names the
// servers' loopback address. The worker must start, take a job and complete it, and no
// connection may go to the proxy: the gateway (gRPC) and the platform API (libcurl) skip it
// by the list, the MQTT broker is always dialled directly. And an https platform reached
// through a CONNECT proxy that "HTTPS_PROXY" names: the job files the platform's result.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/mocks/http/connect_proxy.h"
#include "tests/mocks/http/raw_server.h"
#include "tests/mocks/mq/mq_testing.h"

namespace dravik::e2e {
namespace {

using service::http::testing::ConnectProxy;
using service::http::testing::MakeCertificate;
using service::mq::testing::HostPort;
using service::mq::testing::RefusingProxy;
using service::mq::testing::ScopedEnv;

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

}  // namespace
}  // namespace dravik::e2e
