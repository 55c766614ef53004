// NewZeebe and the engine client against the gateway stand-in: the lazy
// channel, the environment, TLS, OAuth and the clean-up.
#include "service/init/zeebe/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/logger/logger.h"
#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/logger/logger_testing.h"
#include "tests/stand_ins/gateway/certs.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/gateway/token_endpoint.h"

namespace dravik::service::zeebe {
namespace {

using namespace std::chrono_literals;
namespace gw = stand_ins::gateway;

// Builds a section with only the address and the transport set; the tests vary everything else
// through the environment.
config::Zeebe Section(std::string address, bool plaintext) {
  config::Zeebe z;
  z.GatewayAddress = std::move(address);
  z.UsePlaintextConnection = plaintext;
  return z;
}

// Five seconds bound each call, so a broken gateway fails a test instead of hanging it.
Context Soon() { return Context::Background().WithTimeout(5s); }

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros need a void function; on
// failure the helper records the error and returns null.
std::unique_ptr<gw::GatewayStandIn> StartGateway(gw::Options o = {}) {
  auto g = gw::GatewayStandIn::Start(std::move(o));
  EXPECT_TRUE(g) << g.error().Text();
  return g ? std::move(*g) : nullptr;
}

TEST(NewZeebeTest, UnreachableGatewayIsNoConstructionError) {
  auto opened = NewZeebe(Section("127.0.0.1:1", true), Environment{});
  ASSERT_FALSE(opened.error) << opened.error->Text();
  ASSERT_TRUE(opened.client);
  ASSERT_TRUE(opened.cleanup);
  // The first call that needs the gateway fails instead.
  auto topology = opened.client->GetTopology(Soon());
  ASSERT_FALSE(topology);
  // The connection failure arrives as an RpcError, so RpcCode finds UNAVAILABLE in it.
  EXPECT_EQ(RpcCode(topology.error()), grpc::StatusCode::UNAVAILABLE) << topology.error().Text();
  opened.cleanup();
}

// Each failure comes from resolving the settings or from reading the CA file, before any channel
// exists, so neither a client nor a clean-up comes back.
TEST(NewZeebeTest, CreationFailures) {
  struct Case {
    std::string name;
    config::Zeebe section;
    Environment env;
    std::string cause;
  };
  const Case cases[] = {
      {"keep-alive not a number",
       Section("gw:1", true),
       {{"ZEEBE_KEEP_ALIVE", "45s"}},
       "ZEEBE_KEEP_ALIVE: \"45s\" is not an unsigned number of milliseconds"},
      {"CA file missing",
       Section("gw:1", false),
       {{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
       "cannot read the CA certificate file /nonexistent/ca.pem: No such file or directory"},
      {"half the client credentials",
       Section("gw:1", true),
       {{"ZEEBE_CLIENT_ID", "id"}},
       "OAuth client credentials need both ZEEBE_CLIENT_ID and ZEEBE_CLIENT_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = NewZeebe(c.section, c.env);
    ASSERT_TRUE(opened.error);
    // The whole cause is formatted into kCreateClientError, so the text is the prefix followed by
    // the cause.
    EXPECT_EQ(opened.error->Text(), "创建流程引擎客户端错误: " + c.cause);
    EXPECT_FALSE(opened.client);
    EXPECT_FALSE(opened.cleanup);
  }
}

// Every case reaches the one test gateway only if the overrides win as the case name says; a wrong
// choice lands on port 1 or on TLS and fails the call.
TEST(NewZeebeTest, EnvironmentPrecedenceEndToEnd) {
  auto g = StartGateway();
  // ZEEBE_PORT alone replaces the port of the address, while ZEEBE_HOST and ZEEBE_PORT together
  // replace both host and port.
  const std::string port = std::to_string(g->port());
  struct Case {
    std::string name;
    config::Zeebe section;
    Environment env;
  };
  const Case cases[] = {
      {"section", Section(g->address(), true), {}},
      {"address over the section", Section("127.0.0.1:1", true), {{"ZEEBE_ADDRESS", g->address()}}},
      {"port alone over the address",
       Section("127.0.0.1:1", true),
       {{"ZEEBE_PORT", port}, {"ZEEBE_ADDRESS", "127.0.0.1:1"}}},
      {"host and port over the address",
       Section("127.0.0.1:1", true),
       {{"ZEEBE_HOST", "127.0.0.1"}, {"ZEEBE_PORT", port}, {"ZEEBE_ADDRESS", "127.0.0.1:1"}}},
      {"insecure true over TLS", Section(g->address(), false), {{"ZEEBE_INSECURE_CONNECTION", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = NewZeebe(c.section, c.env);
    ASSERT_FALSE(opened.error);
    auto topology = opened.client->GetTopology(Soon());
    ASSERT_TRUE(topology) << topology.error().Text();
    // The test gateway reports this version, so a match proves the call reached it.
    EXPECT_EQ(topology->gateway_version, "8.3.2-stand-in");
    opened.cleanup();
  }
  // "false" selects TLS even when the section asks for plain text: the plain-text stand-in refuses it.
  auto tls = NewZeebe(Section(g->address(), true), {{"ZEEBE_INSECURE_CONNECTION", "false"}});
  ASSERT_FALSE(tls.error);
  // With TLS chosen, the handshake with a plain-text server fails, so the call errs even though
  // construction succeeded.
  EXPECT_FALSE(tls.client->GetTopology(Soon()));
  tls.cleanup();
}

TEST(NewZeebeTest, ReadsTheProcessEnvironment) {
  auto g = StartGateway();
  // NOLINTBEGIN(concurrency-mt-unsafe): set and reset around the one call that reads them
  setenv("ZEEBE_PORT", std::to_string(g->port()).c_str(), 1);
  setenv("ZEEBE_INSECURE_CONNECTION", "true", 1);
  // The section asks for TLS on port 1; only the process variables make the call reach the
  // plain-text test gateway.
  auto opened = NewZeebe(Section("127.0.0.1:1", false));
  unsetenv("ZEEBE_PORT");
  unsetenv("ZEEBE_INSECURE_CONNECTION");
  // NOLINTEND(concurrency-mt-unsafe)
  ASSERT_FALSE(opened.error);
  EXPECT_TRUE(opened.client->GetTopology(Soon()));
  opened.cleanup();
}

TEST(NewZeebeTest, TlsWithACaFile) {
  // The certificates are written under the test's temporary directory, and the gateway serves the
  // identity they contain.
  auto certs = gw::MakeTestCertificates(testing::TempDir());
  ASSERT_TRUE(certs) << certs.error().Text();
  gw::Options o;
  o.tls = certs->identity;
  auto g = StartGateway(o);
  const std::string port = std::to_string(g->port());
  struct Case {
    std::string name;
    config::Zeebe section;
    Environment env;
    bool ok;
  };
  const Case cases[] = {
      {"CA file, host name",
       Section("localhost:" + port, false),
       {{"ZEEBE_CA_CERTIFICATE_PATH", certs->ca_path}},
       true},
      {"CA file, address", Section(g->address(), false), {{"ZEEBE_CA_CERTIFICATE_PATH", certs->ca_path}}, true},
      {"system roots do not know the test CA", Section(g->address(), false), {}, false},
      {"plain text to a TLS gateway", Section(g->address(), true), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = NewZeebe(c.section, c.env);
    ASSERT_FALSE(opened.error) << opened.error->Text();
    auto topology = opened.client->GetTopology(Soon());
    // Construction succeeds in every case; only the call shows whether TLS was set up, so the
    // expectation rests on the topology.
    EXPECT_EQ(topology.has_value(), c.ok) << (topology ? "" : topology.error().Text());
    if (!c.ok) {
      // A failed handshake surfaces as UNAVAILABLE, the same code an unreachable gateway gives.
      EXPECT_EQ(RpcCode(topology.error()), grpc::StatusCode::UNAVAILABLE);
    }
    opened.cleanup();
  }
}

TEST(NewZeebeTest, OAuthTokenCachedAndFetchedAnew) {
  auto g = StartGateway();
  // Each token the endpoint issues becomes the one the gateway requires; until the first is
  // issued, the gateway requires a header no client sends.
  g->RequireAuthorization("Bearer (none issued yet)");
  auto endpoint =
      gw::TokenEndpoint::Start({.client_id = "worker", .client_secret = "s3cr3t&=", .expires_in_seconds = 60},
                               [&](const std::string& authorization) { g->RequireAuthorization(authorization); });
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  gw::TokenEndpoint& tokens = **endpoint;

  // Token expiry reads this clock, so Advance moves the token's lifetime forward without sleeping.
  clock::FakeClock clock;
  ClientDeps deps;
  deps.clock = clock;
  auto opened = NewZeebe(Section(g->address(), true),
                         {{"ZEEBE_CLIENT_ID", "worker"},
                          {"ZEEBE_CLIENT_SECRET", "s3cr3t&="},
                          {"ZEEBE_AUTHORIZATION_SERVER_URL", tokens.url()}},
                         deps);
  ASSERT_FALSE(opened.error) << opened.error->Text();
  Client& client = *opened.client;
  // Describe must not contain the client secret.
  EXPECT_EQ(client.Describe().find("s3cr3t"), std::string::npos) << client.Describe();

  // One token serves call after call.
  ASSERT_TRUE(client.GetTopology(Soon()));
  ASSERT_TRUE(client.GetTopology(Soon()));
  EXPECT_EQ(tokens.requests(), 1);
  const auto form = tokens.forms().at(0);
  EXPECT_EQ(form.at("client_id"), "worker");
  EXPECT_EQ(form.at("client_secret"), "s3cr3t&=");
  EXPECT_EQ(form.at("audience"), "127.0.0.1");  // the gateway address without its port
  EXPECT_EQ(form.at("grant_type"), "client_credentials");
  EXPECT_EQ(g->TopologyCalls().back().authorization, "Bearer token-1");

  // The gateway stops accepting it: UNAUTHENTICATED, a new token, the call again.
  g->RequireAuthorization("Bearer revoked");
  // The refused token costs one failed call, calls[2], followed by the retry with token-2 as
  // calls[3]; calls 0 and 1 are the two earlier topology calls.
  ASSERT_TRUE(client.GetTopology(Soon()));
  EXPECT_EQ(tokens.requests(), 2);
  auto calls = g->TopologyCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].authorization, "Bearer token-1");
  EXPECT_EQ(calls[2].code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(calls[3].authorization, "Bearer token-2");
  EXPECT_EQ(calls[3].code, 0);

  // Expired by the clock: fetched before the call.
  clock.Advance(59s);
  // At 59 s of a 60 s lifetime the cached token still serves; one more second expires it, and a
  // third token is fetched before the call.
  ASSERT_TRUE(client.GetTopology(Soon()));
  EXPECT_EQ(tokens.requests(), 2);
  clock.Advance(1s);
  ASSERT_TRUE(client.GetTopology(Soon()));
  EXPECT_EQ(tokens.requests(), 3);
  EXPECT_EQ(g->TopologyCalls().back().authorization, "Bearer token-3");

  // Workers and job commands carry the token too.
  const int64_t key = g->CreateJob({.type = "t"});
  JobWorkerOptions o;
  o.job_type = "t";
  // Short poll and request times keep activation well within the 10 s wait.
  o.poll_interval = 20ms;
  o.request_timeout = 200ms;
  auto worker = client.NewJobWorker(
      o, [](JobClient& c, const ActivatedJob& job) { EXPECT_TRUE(c.CompleteJob(Soon(), job.key, "{}")); });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(gw::GatewayStandIn::WaitFor([&] { return g->GetJob(key)->state == gw::JobState::kCompleted; }, 10s));
  EXPECT_EQ(g->ActivateCalls().at(0).authorization, "Bearer token-3");
  EXPECT_EQ(g->CompleteCalls().at(0).authorization, "Bearer token-3");
  opened.cleanup();
}

// When the token request fails, no gateway call is made at all: the test gateway records none.
TEST(NewZeebeTest, NoTokenNoCall) {
  auto g = StartGateway();
  auto opened = NewZeebe(Section(g->address(), true), {{"ZEEBE_CLIENT_ID", "worker"},
                                                       {"ZEEBE_CLIENT_SECRET", "s3cr3t"},
                                                       {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:1/token"}});
  ASSERT_FALSE(opened.error);
  auto topology = opened.client->GetTopology(Soon());
  ASSERT_FALSE(topology);
  // Reported like an unreachable gateway, so that workers back off.
  EXPECT_EQ(RpcCode(topology.error()), grpc::StatusCode::UNAVAILABLE);
  // The error names the failed token request but must not contain the secret.
  EXPECT_NE(topology.error().Text().find("oauth: the token request to http://127.0.0.1:1/token failed"),
            std::string::npos)
      << topology.error().Text();
  EXPECT_EQ(topology.error().Text().find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(g->TopologyCalls().empty());
  opened.cleanup();
}

// The first clean-up closes the client quietly; the second finds it closed and logs the closed
// error exactly once.
TEST(NewZeebeTest, CleanupLogsACloseFailureOnce) {
  auto sink = std::make_shared<logger::CaptureWriter>();
  // Log lines go to the capture sink until the output is reset.
  logger::SetOutput(sink);
  auto opened = NewZeebe(Section("127.0.0.1:1", true), Environment{});
  ASSERT_FALSE(opened.error);
  opened.cleanup();  // closes
  EXPECT_TRUE(sink->Lines().empty());
  opened.cleanup();  // the client is closed already: closing fails
  logger::SetOutput(nullptr);
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("zb close error: zeebe: the client is closed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
}

// Uses NewClient directly with plain-text settings, bypassing the connector and the environment.
TEST(ClientTest, FailJobReachesTheGateway) {
  auto g = StartGateway();
  ClientSettings s;
  s.gateway_address = g->address();
  s.use_plaintext = true;
  auto client = NewClient(s);
  ASSERT_TRUE(client);
  // No such job: the gateway's refusal comes back as the error, with its code.
  auto r = (*client)->FailJob(Soon(), 42, 2, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(RpcCode(r.error()), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r.error().Text(), "rpc error: code = NotFound desc = no job with key 42");
  ASSERT_EQ(g->FailCalls().size(), 1u);
  EXPECT_EQ(g->FailCalls()[0].request.retries(), 2);
  // FailJob sets no back-off, so the request carries the field's default of zero.
  EXPECT_EQ(g->FailCalls()[0].request.retrybackoff(), 0);
  // A context that is done sends nothing.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Canceled before the call, so CompleteJob fails with the context's error and the gateway
  // records no complete call.
  cancel();
  auto canceled = (*client)->CompleteJob(ctx, 42, "{}");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "context canceled");
  EXPECT_TRUE(g->CompleteCalls().empty());
}

}  // namespace
}  // namespace dravik::service::zeebe
