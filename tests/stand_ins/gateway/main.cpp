// gateway_stand_in: the test gateway as a process, for end-to-end runs of the
// real binary and for demos. It serves the gateway protocol on 127.0.0.1, an
// HTTP/JSON control port (see control.h) and, when asked, a token endpoint,
// prints one line with the three addresses, and runs until SIGINT or SIGTERM.
//
//   gateway_stand_in [--port N] [--control-port N] [--tls-cert F --tls-key F]
//                    [--client-id ID --client-secret S [--token-port N] [--token-expires-in SECONDS]]
//                    [--max-jobs-per-message N] [--ready-file F]
//
// With --client-id, every gateway call must carry the token the endpoint issued last.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tests/stand_ins/gateway/control.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/gateway/serve.h"
#include "tests/stand_ins/gateway/token_endpoint.h"

namespace gw = dravik::stand_ins::gateway;

namespace {

int Usage(const std::string& why) {
  std::cerr << "gateway_stand_in: " << why
            << "\nusage: gateway_stand_in [--port N] [--control-port N] [--tls-cert F --tls-key F]"
               " [--client-id ID --client-secret S [--token-port N] [--token-expires-in SECONDS]]"
               " [--max-jobs-per-message N] [--ready-file F]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return Usage("bad argument " + name);
    flags[name.substr(2)] = argv[++i];
  }
  auto flag = [&](const std::string& name, const std::string& fallback = "") {
    auto it = flags.find(name);
    return it == flags.end() ? fallback : it->second;
  };
  for (const auto& [name, value] : flags) {
    static const char* kKnown[] = {"port",       "control-port",     "tls-cert",
                                   "tls-key",    "client-id",        "client-secret",
                                   "token-port", "token-expires-in", "max-jobs-per-message",
                                   "ready-file"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
      return Usage("unknown flag --" + name);
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  gw::Options options;
  options.port = std::stoi(flag("port", "0"));
  options.max_jobs_per_message = std::stoi(flag("max-jobs-per-message", "0"));
  if (!flag("tls-cert").empty() || !flag("tls-key").empty()) {
    auto cert = gw::ReadFile(flag("tls-cert"));
    auto key = gw::ReadFile(flag("tls-key"));
    if (!cert || !key) return Usage("cannot read --tls-cert or --tls-key");
    options.tls = gw::TlsIdentity{*cert, *key};
  }
  auto gateway = gw::GatewayStandIn::Start(options);
  if (!gateway) {
    std::cerr << gateway.error().Text() << "\n";
    return 1;
  }
  std::unique_ptr<gw::TokenEndpoint> tokens;
  if (!flag("client-id").empty()) {
    gw::TokenEndpointOptions t;
    t.client_id = flag("client-id");
    t.client_secret = flag("client-secret");
    t.port = std::stoi(flag("token-port", "0"));
    t.expires_in_seconds = std::stoi(flag("token-expires-in", "3600"));
    gw::GatewayStandIn* g = gateway->get();
    g->RequireAuthorization("Bearer (none issued yet)");  // nothing passes before the first token
    auto started = gw::TokenEndpoint::Start(t, [g](const std::string& auth) { g->RequireAuthorization(auth); });
    if (!started) {
      std::cerr << started.error().Text() << "\n";
      return 1;
    }
    tokens = std::move(*started);
  }
  auto control = gw::ControlServer::Start(**gateway, std::stoi(flag("control-port", "0")));
  if (!control) {
    std::cerr << control.error().Text() << "\n";
    return 1;
  }

  std::string line = "gateway " + (*gateway)->address() + " control " + (*control)->url();
  if (tokens) line += " token " + tokens->url();
  std::cout << line << std::endl;
  if (auto ready = flag("ready-file"); !ready.empty()) {
    const std::string partial = ready + ".part";
    std::ofstream(partial) << line << "\n";
    std::rename(partial.c_str(), ready.c_str());  // appears whole, never half written
  }

  int sig = 0;
  sigwait(&stop, &sig);
  control->reset();
  tokens.reset();
  (*gateway)->Shutdown();
  return 0;
}
