// The engine client's settings: the `Zeebe` section under the engine's standard
// environment variables, and the pure rules that resolve them. Plain values, stateless
// functions: any thread; LookupEnvironment reads the process environment (start-up only).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace dravik::service::zeebe {

// The engine's standard variables, byte for byte.
inline constexpr std::string_view kEnvAddress = "ZEEBE_ADDRESS";
inline constexpr std::string_view kEnvHost = "ZEEBE_HOST";
inline constexpr std::string_view kEnvPort = "ZEEBE_PORT";
inline constexpr std::string_view kEnvInsecureConnection = "ZEEBE_INSECURE_CONNECTION";
inline constexpr std::string_view kEnvCaCertificatePath = "ZEEBE_CA_CERTIFICATE_PATH";
inline constexpr std::string_view kEnvKeepAlive = "ZEEBE_KEEP_ALIVE";
inline constexpr std::string_view kEnvClientId = "ZEEBE_CLIENT_ID";
inline constexpr std::string_view kEnvClientSecret = "ZEEBE_CLIENT_SECRET";
inline constexpr std::string_view kEnvAuthorizationServerUrl = "ZEEBE_AUTHORIZATION_SERVER_URL";
inline constexpr std::string_view kEnvTokenAudience = "ZEEBE_TOKEN_AUDIENCE";
inline constexpr std::string_view kEnvAuthRequestTimeout = "ZEEBE_AUTH_REQUEST_TIMEOUT";
// The lists of hosts that reach the gateway without gRPC's HTTP proxy. gRPC reads the first
// two itself ("no_grpc_proxy" replaces "no_proxy"); the upper-case one is ours to honour.
inline constexpr std::string_view kEnvNoGrpcProxy = "no_grpc_proxy";
inline constexpr std::string_view kEnvNoProxy = "no_proxy";
inline constexpr std::string_view kEnvNoProxyUpper = "NO_PROXY";

inline constexpr std::string_view kDefaultPort = "26500";
// Where "ZEEBE_PORT" alone, or an empty gateway address, points.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::string_view kDefaultAuthorizationServerUrl = "https://login.cloud.camunda.io/oauth/token";

// Variable name to value. A variable that is absent or empty counts as not set.
using Environment = std::map<std::string, std::string, std::less<>>;

// The variables named above as the process environment has them.
Environment LookupEnvironment();

// OAuth client credentials: a token is fetched with these and sent with every call.
struct OAuthSettings {
  std::string client_id;
  std::string client_secret;  // never logged nor shown
  std::string authorization_server_url = std::string(kDefaultAuthorizationServerUrl);
  std::string audience;                               // default: the gateway address without its port
  std::chrono::milliseconds request_timeout{10'000};  // 10 s for the whole token request
};

struct ClientSettings {
  std::string gateway_address;                   // host:port
  bool use_plaintext = false;                    // false: TLS 1.2 or later
  std::string ca_certificate_path;               // TLS trust anchors; empty: the system's roots
  std::chrono::milliseconds keep_alive{45'000};  // 45 s between keep-alive pings
  std::optional<OAuthSettings> oauth;            // set when a client id or secret is given
  bool bypass_proxy = false;                     // the gateway's host is on a no-proxy list: dial it directly
};

// The settings of the engine client: `section` first, then the environment
// over it ("ZEEBE_HOST"/"ZEEBE_PORT" before "ZEEBE_ADDRESS"). Fails on a
// keep-alive that is not an unsigned number of milliseconds, on half-given
// client credentials, an unusable authorization server URL or request time-out.
// The gateway bypasses the proxy when its host is on "no_grpc_proxy" or, when that is
// not set, on "no_proxy" or "NO_PROXY".
// Reads no file: a missing CA file is found when the client is created.
Result<ClientSettings> ResolveSettings(const config::Zeebe& section, const Environment& env);

// Whether `host` is on the comma-separated no-proxy `list`, matched as gRPC matches
// "no_proxy": an entry (white space around it dropped) that ends the host, letters in any
// case. So "example.com" and ".example.com" take "api.example.com", an address is text
// like a name ("0.0.1" ends "127.0.0.1", no ranges), and an entry with a port never
// matches. An entry "*" takes every host, as curl has it.
bool OnNoProxyList(std::string_view host, std::string_view list);

// "host:port", "[v6]:port" or a bare host: the host without the port.
std::string HostOf(std::string_view address);

// A duration such as "10s", "1.5s", "500ms" or "1m30s" (units ns, us, µs,
// ms, s, m, h; "0" alone is zero); nothing for any other text or a negative.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace dravik::service::zeebe
