/*
 * Turns the configuration section and a snapshot of the environment into ClientSettings: the
 * gateway address, plaintext or TLS, CA path, keep-alive, OAuth settings and proxy bypass.
 * LookupEnvironment copies only the variables listed in kAllVariables, so ResolveSettings works on
 * a plain map that tests can build. An empty variable counts as unset throughout. The environment
 * overrides the section, and the OAuth audience and proxy decision are derived from the address
 * once it is resolved.
 */
#include "service/init/zeebe/settings.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "service/util/strings/strings.h"

namespace dravik::service::zeebe {
namespace {

// Only the names listed here are copied by LookupEnvironment; a variable left out is never seen by
// ResolveSettings.
constexpr std::string_view kAllVariables[] = {
    kEnvAddress,
    kEnvHost,
    kEnvPort,
    kEnvInsecureConnection,
    kEnvCaCertificatePath,
    kEnvKeepAlive,
    kEnvClientId,
    kEnvClientSecret,
    kEnvAuthorizationServerUrl,
    kEnvTokenAudience,
    kEnvAuthRequestTimeout,
    kEnvNoGrpcProxy,
    kEnvNoProxy,
    kEnvNoProxyUpper,
};

// The value of a variable that is set (present and not empty).
std::optional<std::string> Get(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An unsigned decimal number of milliseconds, capped at what a channel argument holds.
std::optional<std::chrono::milliseconds> ParseMilliseconds(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  // The cap is the largest int, because a channel argument holds an int. Saturating at each digit
  // keeps v * 10 + 9 far inside uint64_t, so "99999999999" gives 2147483647 instead of wrapping.
  constexpr uint64_t kCap = std::numeric_limits<int>::max();
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kCap) v = kCap;  // saturate: more than 24 days is "very long" anyway
  }
  return std::chrono::milliseconds(v);
}

bool UsableUrl(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.substr(0, scheme.size()) != scheme) continue;
    const std::string_view rest = url.substr(scheme.size());
    return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
  }
  return false;
}

Result<std::optional<OAuthSettings>> ResolveOAuth(const Environment& env, const std::string& address) {
  auto id = Get(env, kEnvClientId);
  auto secret = Get(env, kEnvClientSecret);
  // Neither variable set means no OAuth; exactly one set is an error.
  if (!id && !secret) return std::optional<OAuthSettings>();
  if (!id || !secret)
    return errors::Errorf("OAuth client credentials need both %s and %s", kEnvClientId, kEnvClientSecret);
  OAuthSettings o;
  o.client_id = *id;
  o.client_secret = *secret;
  // Without the variable, the OAuthSettings default is kept, and it is checked the same way.
  if (auto url = Get(env, kEnvAuthorizationServerUrl)) o.authorization_server_url = *url;
  if (!UsableUrl(o.authorization_server_url))
    return errors::Errorf("%s: %q is not an http or https URL", kEnvAuthorizationServerUrl, o.authorization_server_url);
  // The audience defaults to the gateway's host without its port: "gw.example:26500" gives
  // "gw.example".
  o.audience = Get(env, kEnvTokenAudience).value_or(HostOf(address));
  if (auto t = Get(env, kEnvAuthRequestTimeout)) {
    auto d = ParseDuration(*t);
    // Malformed text and any zero duration, such as "0" or "0s", are refused.
    if (!d || d->count() == 0)
      return errors::Errorf("%s: %q is not a positive duration such as \"10s\"", kEnvAuthRequestTimeout, *t);
    o.request_timeout = *d;
  }
  return std::optional<OAuthSettings>(std::move(o));
}

bool BypassesProxy(const std::string& address, const Environment& env) {
  const std::string host = HostOf(address);
  // As in gRPC, "no_grpc_proxy" replaces the other lists.
  if (auto grpc_only = Get(env, kEnvNoGrpcProxy)) return OnNoProxyList(host, *grpc_only);
  for (std::string_view name : {kEnvNoProxy, kEnvNoProxyUpper})
    if (auto list = Get(env, name); list && OnNoProxyList(host, *list)) return true;
  return false;
}

}  // namespace

// Entries are split on commas and trimmed; empty ones are skipped. "*" matches every host; any
// other entry matches as a case-insensitive suffix, so "gw.Example.com" matches "example.com" and
// ".example.com".
bool OnNoProxyList(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = strings::TrimSpace(list.substr(0, comma));
    if (entry == "*" || (!entry.empty() && entry.size() <= host.size() &&
                         strings::EqualFoldASCII(host.substr(host.size() - entry.size()), entry)))
      return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Environment LookupEnvironment() {
  Environment env;
  for (std::string_view name : kAllVariables)
    if (const char* v = std::getenv(std::string(name).c_str())) env.emplace(name, v);
  return env;
}

std::string HostOf(std::string_view address) {
  // Bracketed IPv6, "[::1]:26500", gives "::1"; a bracket that is never closed returns the whole
  // address.
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  const auto colon = address.find(':');
  // "host:26500" gives "host"; a second colon marks a bare IPv6 address, which is returned whole.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
    return std::string(address);  // no port, or a bare IPv6 address
  return std::string(address.substr(0, colon));
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  // A bare "0" is the only number accepted without a unit.
  if (s == "0") return std::chrono::milliseconds(0);
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    double ms;
  };
  // Longer names first so that "ms" is not read as "m".
  constexpr Unit kUnits[] = {{"ns", 1e-6}, {"us", 1e-3}, {"\xC2\xB5s", 1e-3}, {"ms", 1},
                             {"s", 1e3},   {"m", 60e3},  {"h", 3600e3}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    const std::string_view number = s.substr(0, i);
    // Each number needs a digit and at most one dot, with no sign: "1.5.2s" and ".s" are refused.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (s.substr(0, u.name.size()) == u.name && (!unit || u.name.size() > unit->name.size())) unit = &u;
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    // Number-unit pairs add up: "1h30m" gives 3600000 + 1800000 = 5400000 ms.
    total += std::strtod(std::string(number).c_str(), nullptr) * unit->ms;
  }
  // Totals above half the int64 range are refused before the conversion below.
  if (total > static_cast<double>(std::numeric_limits<int64_t>::max()) / 2) return std::nullopt;
  // Rounded to whole milliseconds: "1500us" gives 1.5, which becomes 2 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

Result<ClientSettings> ResolveSettings(const config::Zeebe& section, const Environment& env) {
  ClientSettings s;
  s.gateway_address = section.GatewayAddress;
  s.use_plaintext = section.UsePlaintextConnection;

  const auto host = Get(env, kEnvHost);
  const auto port = Get(env, kEnvPort);
  // The host variable wins and gets kDefaultPort when no port is set; a port alone pairs with the
  // loopback host; the address variable counts only when neither is set; an empty result falls
  // back to loopback and the default port.
  if (host) {
    s.gateway_address = *host + ":" + port.value_or(std::string(kDefaultPort));
  } else if (port) {
    s.gateway_address = std::string(kLoopbackHost) + ":" + *port;
  } else if (auto address = Get(env, kEnvAddress)) {
    s.gateway_address = *address;
  }
  if (s.gateway_address.empty()) s.gateway_address = std::string(kLoopbackHost) + ":" + std::string(kDefaultPort);

  // Only the exact text "true" turns plaintext on; any other non-empty value turns it off,
  // overriding the section.
  if (auto insecure = Get(env, kEnvInsecureConnection)) s.use_plaintext = *insecure == "true";
  if (auto ca = Get(env, kEnvCaCertificatePath)) s.ca_certificate_path = *ca;
  if (auto keep_alive = Get(env, kEnvKeepAlive)) {
    auto ms = ParseMilliseconds(*keep_alive);
    if (!ms) return errors::Errorf("%s: %q is not an unsigned number of milliseconds", kEnvKeepAlive, *keep_alive);
    s.keep_alive = *ms;
  }
  // Runs after the address is final, because the default audience and the proxy check both read
  // the host from it.
  auto oauth = ResolveOAuth(env, s.gateway_address);
  if (!oauth) return oauth.error();
  s.oauth = std::move(*oauth);
  s.bypass_proxy = BypassesProxy(s.gateway_address, env);
  return s;
}

}  // namespace dravik::service::zeebe
