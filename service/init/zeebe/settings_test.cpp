/*
 * Tests the settings rules table by table. ResolveSettings gets a config section and a hand-built
 * Environment; the pure helpers HostOf, OnNoProxyList and ParseDuration get plain text;
 * LookupEnvironment is checked against the real process environment. Each table test runs its
 * cases under SCOPED_TRACE, so a failure names its case. Results are read through the Result's
 * truth value, its -> access and error().Text(). Only the last test touches process state.
 */
#include "service/init/zeebe/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dravik::service::zeebe {
namespace {

using std::chrono::milliseconds;

// Sets only the gateway address and the plaintext flag; every other field stays as config::Zeebe
// default-constructs it.
config::Zeebe Section(std::string address, bool plaintext) {
  config::Zeebe z;
  z.GatewayAddress = std::move(address);
  z.UsePlaintextConnection = plaintext;
  return z;
}

TEST(ResolveSettingsTest, EnvironmentOverTheSection) {
  struct Case {
    std::string name;
    config::Zeebe section;
    Environment env;
    std::string address;
    bool plaintext;
    // ca and keep_alive default to what is expected when the environment names neither, so most
    // cases list only name, section, env, address and plaintext.
    std::string ca = "";
    milliseconds keep_alive{45'000};
  };
  // ZEEBE_INSECURE_CONNECTION means plaintext only for exactly "true". "TRUE", "1" and "false" all
  // mean TLS, and an empty value leaves the section's flag.
  const Case cases[] = {
      {"section alone", Section("gw:1234", true), {}, "gw:1234", true},
      {"section with TLS", Section("gw:1234", false), {}, "gw:1234", false},
      {"address replaces the section's", Section("gw:1234", true), {{"ZEEBE_ADDRESS", "other:99"}}, "other:99", true},
      {"host alone takes the default port",
       Section("gw:1234", true),
       {{"ZEEBE_HOST", "zb.local"}, {"ZEEBE_ADDRESS", "other:99"}},
       "zb.local:26500",
       true},
      {"host and port",
       Section("gw:1234", true),
       {{"ZEEBE_HOST", "zb.local"}, {"ZEEBE_PORT", "7"}},
       "zb.local:7",
       true},
      {"port alone is on the loopback",
       Section("gw:1234", true),
       {{"ZEEBE_PORT", "26600"}, {"ZEEBE_ADDRESS", "other:99"}},
       "127.0.0.1:26600",
       true},
      {"empty values do not count",
       Section("gw:1234", true),
       {{"ZEEBE_HOST", ""}, {"ZEEBE_PORT", ""}, {"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}},
       "gw:1234",
       true},
      {"no address at all", Section("", true), {}, "127.0.0.1:26500", true},
      {"insecure true", Section("gw:1", false), {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw:1", true},
      {"insecure false means TLS", Section("gw:1", true), {{"ZEEBE_INSECURE_CONNECTION", "false"}}, "gw:1", false},
      {"insecure TRUE is not true", Section("gw:1", true), {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}}, "gw:1", false},
      {"insecure 1 is not true", Section("gw:1", true), {{"ZEEBE_INSECURE_CONNECTION", "1"}}, "gw:1", false},
      {"CA file", Section("gw:1", false), {{"ZEEBE_CA_CERTIFICATE_PATH", "/x/ca.pem"}}, "gw:1", false, "/x/ca.pem"},
      {"keep-alive in milliseconds",
       Section("gw:1", true),
       {{"ZEEBE_KEEP_ALIVE", "5000"}},
       "gw:1",
       true,
       "",
       milliseconds(5000)},
      {"keep-alive zero", Section("gw:1", true), {{"ZEEBE_KEEP_ALIVE", "0"}}, "gw:1", true, "", milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.section, c.env);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->gateway_address, c.address);
    EXPECT_EQ(s->use_plaintext, c.plaintext);
    EXPECT_EQ(s->ca_certificate_path, c.ca);
    EXPECT_EQ(s->keep_alive, c.keep_alive);
    // No case here gives client credentials, so oauth must stay unset.
    EXPECT_FALSE(s->oauth);
  }
}

// Each environment is laid over the valid section gw:1, so the refused value is the only cause of
// failure. The error text must name the variable at fault. ZEEBE_KEEP_ALIVE takes only a bare
// unsigned count of milliseconds: "10s" and "1.5" fail here, while the auth time-out accepts
// units.
TEST(ResolveSettingsTest, RefusedValues) {
  struct Case {
    std::string name;
    Environment env;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"keep-alive not a number", {{"ZEEBE_KEEP_ALIVE", "abc"}}, "ZEEBE_KEEP_ALIVE"},
      {"keep-alive negative", {{"ZEEBE_KEEP_ALIVE", "-1"}}, "ZEEBE_KEEP_ALIVE"},
      {"keep-alive with a unit", {{"ZEEBE_KEEP_ALIVE", "10s"}}, "ZEEBE_KEEP_ALIVE"},
      {"keep-alive fraction", {{"ZEEBE_KEEP_ALIVE", "1.5"}}, "ZEEBE_KEEP_ALIVE"},
      {"client id without secret", {{"ZEEBE_CLIENT_ID", "id"}}, "ZEEBE_CLIENT_SECRET"},
      {"secret without client id", {{"ZEEBE_CLIENT_SECRET", "s3cret"}}, "ZEEBE_CLIENT_ID"},
      {"authorization server not http",
       {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s"}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://x/t"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL"},
      {"auth time-out not a duration",
       {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s"}, {"ZEEBE_AUTH_REQUEST_TIMEOUT", "soon"}},
       "ZEEBE_AUTH_REQUEST_TIMEOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(Section("gw:1", true), c.env);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
}

// A lone secret fails for want of ZEEBE_CLIENT_ID, and the secret's own text must not appear
// anywhere in the error.
TEST(ResolveSettingsTest, SecretStaysOutOfErrors) {
  auto s = ResolveSettings(Section("gw:1", true), {{"ZEEBE_CLIENT_SECRET", "hush-hush"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().find("hush-hush"), std::string::npos);
}

TEST(ResolveSettingsTest, ClientCredentials) {
  struct Case {
    std::string name;
    std::string section_address;
    Environment env;
    std::string audience;
    std::string url;
    milliseconds timeout;
  };
  const Environment creds = {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s3cret"}};
  // Copies the credentials and lays `more` over them; a key present in both takes the value from
  // `more`.
  auto with = [&](const Environment& more) {
    Environment e = creds;
    for (auto& [k, v] : more) e[k] = v;
    return e;
  };
  // The default audience is the host of the resolved address. In the first case
  // zeebe.example:26500 gives zeebe.example. In the second, ZEEBE_HOST zb.internal replaces gw:1,
  // so the audience is zb.internal and not gw.
  const Case cases[] = {
      {"defaults", "zeebe.example:26500", creds, "zeebe.example", std::string(kDefaultAuthorizationServerUrl),
       milliseconds(10'000)},
      {"audience from the environment's address", "gw:1", with({{"ZEEBE_HOST", "zb.internal"}}), "zb.internal",
       std::string(kDefaultAuthorizationServerUrl), milliseconds(10'000)},
      {"everything named", "gw:1",
       with({{"ZEEBE_TOKEN_AUDIENCE", "aud"},
             {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:9/oauth/token"},
             {"ZEEBE_AUTH_REQUEST_TIMEOUT", "2500ms"}}),
       "aud", "http://127.0.0.1:9/oauth/token", milliseconds(2500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(Section(c.section_address, false), c.env);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->oauth);
    EXPECT_EQ(s->oauth->client_id, "id");
    EXPECT_EQ(s->oauth->client_secret, "s3cret");
    EXPECT_EQ(s->oauth->audience, c.audience);
    EXPECT_EQ(s->oauth->authorization_server_url, c.url);
    EXPECT_EQ(s->oauth->request_timeout, c.timeout);
  }
}

// "[::1]:26500" loses both brackets and port. A bare "::1" with several colons comes back whole
// instead of being cut at its last colon.
TEST(HostOfTest, DropsThePort) {
  struct Case {
    std::string address, host;
  };
  for (const Case& c : {Case{"zeebe.example:26500", "zeebe.example"}, Case{"zeebe.example", "zeebe.example"},
                        Case{"[::1]:26500", "::1"}, Case{"::1", "::1"}, Case{"10.0.0.1:1", "10.0.0.1"}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(HostOf(c.address), c.host);
  }
}

// The cases follow the suffix rule in the header. "badexample.com" is taken by "example.com"
// because only the text's end is compared. "example.com" is not taken by ".example.com" because
// that entry is longer than the host.
TEST(OnNoProxyListTest, MatchesAsGrpcDoes) {
  struct Case {
    std::string host, list;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost,127.0.0.1", true},
      {"127.0.0.1", "localhost, 127.0.0.1 ", true},  // white space around an entry
      {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", ",,", false},
      {"127.0.0.1", "*", true},
      {"zeebe.example.com", "db.local,*", true},
      {"zeebe.example.com", "*.example.com", false},  // "*" is only an entry of its own
      {"zeebe.example.com", "example.com", true},
      {"zeebe.example.com", ".example.com", true},
      {"example.com", ".example.com", false},
      {"ZEEBE.Example.COM", "example.com", true},
      {"badexample.com", "example.com", true},  // a text suffix, as gRPC has it
      {"127.0.0.1", "0.0.1", true},             // addresses are text too
      {"10.1.2.3", "10.0.0.0/8", false},        // no ranges
      {"127.0.0.1", "127.0.0.1:26500", false},  // nor ports
      {"::1", "::1", true},
      {"example.com", "zeebe.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " on [" + c.list + "]");
    EXPECT_EQ(OnNoProxyList(c.host, c.list), c.want);
  }
}

TEST(ResolveSettingsTest, NoProxyListsBypassTheProxy) {
  struct Case {
    std::string name;
    std::string address;
    Environment env;
    bool bypass;
  };
  const Case cases[] = {
      {"no list", "127.0.0.1:26500", {}, false},
      {"no_proxy", "127.0.0.1:26500", {{"no_proxy", "127.0.0.1"}}, true},
      {"NO_PROXY", "127.0.0.1:26500", {{"NO_PROXY", "127.0.0.1"}}, true},
      {"either list may name it", "127.0.0.1:26500", {{"no_proxy", "localhost"}, {"NO_PROXY", "127.0.0.1"}}, true},
      {"no_grpc_proxy replaces the others",
       "127.0.0.1:26500",
       {{"no_grpc_proxy", "localhost"}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
       false},
      {"no_grpc_proxy", "127.0.0.1:26500", {{"no_grpc_proxy", "127.0.0.1"}}, true},
      {"an empty no_grpc_proxy is not set", "127.0.0.1:26500", {{"no_grpc_proxy", ""}, {"NO_PROXY", "*"}}, true},
      {"another host", "zeebe.example:26500", {{"NO_PROXY", "127.0.0.1"}}, false},
      {"IPv6 host", "[::1]:26500", {{"NO_PROXY", "::1"}}, true},
      {"the environment's address counts",
       "127.0.0.1:26500",
       {{"ZEEBE_ADDRESS", "zeebe.internal:26500"}, {"NO_PROXY", ".internal"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(Section(c.address, true), c.env);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->bypass_proxy, c.bypass);
  }
}

// A number needs a unit unless it is "0" alone, so "10" fails. Parts add up: "1m30s" is 60000 +
// 30000 = 90000 ms. "2000000us" divides down to 2000 ms. Spaces, a second decimal point, a minus
// sign and the unknown unit "d" are all refused.
TEST(ParseDurationTest, GoStyleDurations) {
  struct Case {
    std::string text;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"10s", milliseconds(10'000)},
      {"1.5s", milliseconds(1500)},
      {"500ms", milliseconds(500)},
      {"1m30s", milliseconds(90'000)},
      {"1h", milliseconds(3'600'000)},
      {"0", milliseconds(0)},
      {"2000000us", milliseconds(2000)},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"s", std::nullopt},
      {"-1s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"5 s", std::nullopt},
      {"3d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

// The environment is set while this test's thread is the only one that reads it.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(LookupEnvironmentTest, ReadsItsOwnVariablesOnly) {
  // The last argument 1 overwrites any value the variable already has in the process.
  setenv("ZEEBE_KEEP_ALIVE", "1234", 1);
  setenv("ZEEBE_SOMETHING_ELSE", "x", 1);
  setenv("NO_PROXY", "gw.local", 1);
  // ZEEBE_SOMETHING_ELSE shares the prefix but is not one of the header's names. Its absence below
  // shows that not every variable starting with ZEEBE_ is picked up.
  const Environment env = LookupEnvironment();
  // The variables are removed before any assertion. A failed ASSERT returns from the test, and
  // this order means it cannot leave them set for later tests.
  unsetenv("ZEEBE_KEEP_ALIVE");
  unsetenv("ZEEBE_SOMETHING_ELSE");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(env.count("ZEEBE_KEEP_ALIVE"));
  EXPECT_EQ(env.at("ZEEBE_KEEP_ALIVE"), "1234");
  ASSERT_TRUE(env.count("NO_PROXY"));
  EXPECT_EQ(env.at("NO_PROXY"), "gw.local");
  EXPECT_FALSE(env.count("ZEEBE_SOMETHING_ELSE"));
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace
}  // namespace dravik::service::zeebe
