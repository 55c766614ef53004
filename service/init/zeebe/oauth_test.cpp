/*
 * Tests the form body, reply parsing, and OAuthCredentials' caching, refusal and retry, using a
 * counting fake fetcher and a fake clock. It then tests FetchToken against real local servers: an
 * unreachable port, an httplib server, a raw server that streams trailers, a TLS server whose
 * certificate is trusted through a per-suite certificate directory, and CONNECT proxies named by
 * HTTPS_PROXY. The errors are checked by their full texts, including that the secret never
 * appears.
 */
#include "service/init/zeebe/oauth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/http/connect_proxy.h"
#include "tests/mocks/http/raw_server.h"

namespace dravik::service::zeebe {
namespace {

using namespace std::chrono_literals;

// The id holds a space and the secret holds "&", "=", "+" and "/" so that escaping is exercised;
// port 1 on loopback is the unreachable server of the URL test.
OAuthSettings Settings() {
  OAuthSettings s;
  s.client_id = "my id";
  s.client_secret = "s&cret=+/";
  s.audience = "zeebe.example";
  s.authorization_server_url = "http://127.0.0.1:1/oauth/token";
  return s;
}

TEST(TokenRequestBodyTest, FormEncodesEveryField) {
  EXPECT_EQ(TokenRequestBody(Settings()),
            "client_id=my%20id&client_secret=s%26cret%3D%2B%2F&audience=zeebe.example"
            "&grant_type=client_credentials");
}

TEST(ParseTokenReplyTest, Replies) {
  // The epoch instant, so expires_at minus t0 is exactly the lifetime.
  const SteadyClock::time_point t0{};
  struct Case {
    std::string name;
    long status;
    std::string body;
    bool ok;
    std::string type = "";
    std::string token = "";
    std::optional<SteadyClock::duration> lifetime = std::nullopt;
  };
  // Traced: 300 gives 300 s, 2.5 gives 2500 ms, the text "60" gives 60 s, a lower-case "bearer" is
  // kept as given, and no expires_in gives no expiry.
  const Case cases[] = {
      {"full reply", 200, R"({"access_token":"abc","token_type":"Bearer","expires_in":300})", true, "Bearer", "abc",
       300s},
      {"no type means Bearer", 200, R"({"access_token":"abc","expires_in":2.5})", true, "Bearer", "abc", 2500ms},
      {"expires_in as text", 200, R"({"access_token":"abc","token_type":"bearer","expires_in":"60"})", true, "bearer",
       "abc", 60s},
      {"no expiry", 200, R"({"access_token":"abc"})", true, "Bearer", "abc", std::nullopt},
      {"refused", 401, R"({"error":"invalid_client"})", false},
      {"not JSON", 200, "<html>", false},
      {"no token", 200, R"({"token_type":"Bearer"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseTokenReply(c.status, c.body, t0);
    // On a mismatch, the parse error's text is printed.
    ASSERT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(t->type, c.type);
    EXPECT_EQ(t->access_token, c.token);
    if (c.lifetime) {
      ASSERT_TRUE(t->expires_at);
      EXPECT_EQ(*t->expires_at - t0, *c.lifetime);
    } else {
      EXPECT_FALSE(t->expires_at);
    }
  }
}

TEST(ParseTokenReplyTest, StatusIsInTheError) {
  auto t = ParseTokenReply(503, "busy", SteadyClock::time_point{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "oauth: the token request failed with status 503: busy");
}

// A token source that counts its calls and hands out tok-1, tok-2, ... living `lifetime`.
struct FakeServer {
  // Counts failed calls too, so the token name follows the call number: after one failed call, the
  // next token is tok-2.
  int calls = 0;
  SteadyClock::duration lifetime = 60s;
  bool fail = false;
  TokenFetcher Fetcher() {
    return [this](const OAuthSettings&, SteadyClock::time_point now) -> Result<Token> {
      ++calls;
      if (fail) return errors::Plain("oauth: down");
      // The lifetime counts from the `now` that OAuthCredentials reads from its clock.
      return Token{"Bearer", "tok-" + std::to_string(calls), now + lifetime};
    };
  }
};

TEST(OAuthCredentialsTest, CachesUntilExpiry) {
  FakeServer server;
  clock::FakeClock clock;
  OAuthCredentials creds(Settings(), server.Fetcher(), clock);
  EXPECT_EQ(*creds.Authorization(), "Bearer tok-1");
  clock.Advance(59s);
  EXPECT_EQ(*creds.Authorization(), "Bearer tok-1");
  EXPECT_EQ(server.calls, 1);
  // 59 s still serves tok-1; at 60 s, now equals expires_at, and the inclusive check fetches
  // tok-2.
  clock.Advance(1s);  // the instant it expires
  EXPECT_EQ(*creds.Authorization(), "Bearer tok-2");
  EXPECT_EQ(server.calls, 2);
  EXPECT_EQ(creds.fetches(), 2);
}

TEST(OAuthCredentialsTest, RefusedTokenIsFetchedAnew) {
  FakeServer server;
  const clock::FakeClock clock;
  OAuthCredentials creds(Settings(), server.Fetcher(), clock);
  const std::string first = *creds.Authorization();
  creds.Refused(first);
  EXPECT_EQ(*creds.Authorization(), "Bearer tok-2");
  // A late report about the old token leaves the new one alone.
  creds.Refused(first);
  EXPECT_EQ(*creds.Authorization(), "Bearer tok-2");
  EXPECT_EQ(server.calls, 2);
}

TEST(OAuthCredentialsTest, FailedFetchIsRetriedNextTime) {
  FakeServer server;
  server.fail = true;
  const clock::FakeClock clock;
  OAuthCredentials creds(Settings(), server.Fetcher(), clock);
  auto r = creds.Authorization();
  ASSERT_FALSE(r);
  // The fetcher's error comes back unchanged, and nothing is cached.
  EXPECT_EQ(r.error().Text(), "oauth: down");
  server.fail = false;
  EXPECT_EQ(*creds.Authorization(), "Bearer tok-2");
}

// Nothing listens on port 1, so the request fails fast; the error must name the URL but not
// contain the secret.
TEST(FetchTokenTest, UnreachableServerNamesTheUrlNotTheSecret) {
  OAuthSettings s = Settings();
  s.request_timeout = 2s;
  auto t = FetchToken(s, SteadyClock::now());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find("http://127.0.0.1:1/oauth/token"), std::string::npos) << t.error().Text();
  EXPECT_EQ(t.error().Text().find("s&cret"), std::string::npos);
}

// The token request over HTTP: a reply is read, and one far larger than any token reply fails.
TEST(FetchTokenTest, ReadsTheReplyAndRefusesAnOversizedOne) {
  httplib::Server server;
  // The handler runs on the server's thread, so the captured form is read under the same mutex.
  std::mutex mu;  // the form is written on the server's thread
  std::string form;
  server.Post("/oauth/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    form = req.body;
    res.set_content(R"({"access_token":"tok","token_type":"Bearer","expires_in":60})", "application/json");
  });
  server.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
    // A 2 MiB body is over FetchToken's 1 MiB cap (1 << 20 = 1048576), hence the exact error text
    // below.
    res.set_content(std::string(size_t{2} << 20, ' ') + "{}", "application/json");
  });
  // Binding first gives the port before listening starts; the loop waits until the server runs so
  // that the first request cannot race its start.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  OAuthSettings s = Settings();
  s.request_timeout = 5s;
  s.authorization_server_url = "http://127.0.0.1:" + std::to_string(port) + "/oauth/token";
  auto t = FetchToken(s, SteadyClock::now());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->access_token, "tok");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(form, TokenRequestBody(s));
  }

  s.authorization_server_url = "http://127.0.0.1:" + std::to_string(port) + "/huge";
  auto huge = FetchToken(s, SteadyClock::now());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "oauth: the token request to " + s.authorization_server_url +
                                     " failed: reply body larger than 1048576 bytes");
  // stop makes listen_after_bind return, so the join that follows ends.
  server.stop();
  serving.join();
}

// A token server that sends trailer fields without end is cut off at the header cap, not read
// until the time-out with every line kept.
TEST(FetchTokenTest, EndlessTrailersFailAtTheHeaderCap) {
  // The body is complete after the zero-size chunk; the trailer lines follow it. The 60 s time-out
  // is far longer than the test takes, so the failure must come from the 262144-byte header cap.
  http::testing::RawServer server(http::testing::Streams(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n",
      "X-Trailer: " + std::string(1000, 't') + "\r\n"));
  OAuthSettings s = Settings();
  s.request_timeout = 60s;
  s.authorization_server_url = server.Url("/oauth/token");
  auto t = FetchToken(s, SteadyClock::now());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "oauth: the token request to " + s.authorization_server_url +
                                  " failed: reply header fields larger than 262144 bytes");
}

// The token request trusts what SSL_CERT_FILE names, as every HTTP call of the process does.
class FetchTokenTLSTest : public ::testing::Test {
 protected:
  // Creates the certificate directory once, makes a certificate named "token-server" and trusts
  // it; both tests of the suite share that certificate, and the directory is dropped in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    // The other tests' threads have ended.
    certs_.emplace();
    ASSERT_FALSE(certs_->path().empty());
    cert_ = certs_->Make("token-server");
    certs_->Trust(cert_);
  }
  static void TearDownTestSuite() { certs_.reset(); }
  static inline std::optional<http::testing::CertificateDir> certs_;
  static inline std::pair<std::string, std::string> cert_;
};

TEST_F(FetchTokenTLSTest, TrustsTheRootsOfSSLCertFile) {
  http::testing::TlsServer server(cert_, "/oauth/token", R"({"access_token":"tls-tok","expires_in":60})",
                                  "application/json");
  OAuthSettings s = Settings();
  s.request_timeout = 5s;
  s.authorization_server_url = server.Url("/oauth/token");
  auto t = FetchToken(s, SteadyClock::now());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->access_token, "tls-tok");

  // Named by host name, the same certificate (for 127.0.0.1 only) is refused.
  s.authorization_server_url = "https://localhost:" + std::to_string(server.port()) + "/oauth/token";
  auto wrong_name = FetchToken(s, SteadyClock::now());
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().Text().find("certificate"), std::string::npos) << wrong_name.error().Text();
}

// Through the proxy that HTTPS_PROXY names: the token reply is the server's, read through the
// tunnel; a refusing proxy and a failing server each fail the request with their cause.
TEST_F(FetchTokenTLSTest, ThroughAConnectProxy) {
  using dravik::testing::ScopedEnv;
  // Clears no_proxy, NO_PROXY and the lower-case https_proxy so that only HTTPS_PROXY decides the
  // route to the loopback servers.
  const ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt),
      lower("https_proxy", std::nullopt);
  http::testing::TlsServer server(cert_, "/oauth/token", R"({"access_token":"tunnelled","expires_in":60})",
                                  "application/json");
  http::testing::TlsServer failing(cert_, "/oauth/token", "no such client", "text/plain", 500);
  OAuthSettings s = Settings();
  s.request_timeout = 5s;
  {
    // The proxy adds a Content-Type line to its CONNECT reply; the fetch must still read the token
    // from the server behind the tunnel.
    http::testing::ConnectProxy proxy({.connect_lines = {"Content-Type: text/html"}});
    const ScopedEnv env("HTTPS_PROXY", proxy.Url());
    s.authorization_server_url = server.Url("/oauth/token");
    auto t = FetchToken(s, SteadyClock::now());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->access_token, "tunnelled");
    s.authorization_server_url = failing.Url("/oauth/token");
    auto refused = FetchToken(s, SteadyClock::now());
    ASSERT_FALSE(refused);
    // A 500 from the server through the tunnel reports the server's status and body, not a proxy
    // failure.
    EXPECT_EQ(refused.error().Text(), "oauth: the token request failed with status 500: no such client");
    // Two fetches, each through its own tunnel.
    EXPECT_EQ(proxy.tunnels(), 2);
  }
  // This proxy demands credentials that the request does not send, so CONNECT is answered with 407
  // and the fetch fails with that cause.
  http::testing::ConnectProxy asks({.credentials = "u:p"});
  const ScopedEnv env("HTTPS_PROXY", asks.Url());
  s.authorization_server_url = server.Url("/oauth/token");
  auto t = FetchToken(s, SteadyClock::now());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "oauth: the token request to " + s.authorization_server_url +
                                  " failed: CONNECT tunnel failed, response 407");
}

}  // namespace
}  // namespace dravik::service::zeebe
