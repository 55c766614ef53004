// End-to-end under the proxy variables that container platforms give every process: the real
// dravik binary with "http_proxy", "https_proxy", "HTTP_PROXY" and "HTTPS_PROXY" naming a
// proxy of the test's own that refuses everything, and a no-proxy list that names the
// servers' loopback address. The worker must start, take a job and complete it, and no
// connection may go to the proxy: the gateway (gRPC) and the platform API (libcurl) skip it
// by the list, the MQTT broker is always dialled directly.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/e2e/fixture.h"
#include "tests/mocks/mq/mq_testing.h"

namespace dravik::e2e {
namespace {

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

}  // namespace
}  // namespace dravik::e2e
