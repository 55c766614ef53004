// platform_stand_in: the platform's HTTP services as a process, for demos. It serves the
// paths of platform.h on 127.0.0.1 with their default replies, checks the bearer token,
// prints one line per request, and runs until SIGINT or SIGTERM.
//
//   platform_stand_in [--port N] [--token T] [--ready-file F]
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tests/stand_ins/platform/platform.h"

namespace pf = dravik::stand_ins::platform;

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"port", "0"}, {"token", "e2e-token"}, {"ready-file", ""}};
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc || !flags.count(name.substr(2))) {
      std::cerr << "usage: platform_stand_in [--port N] [--token T] [--ready-file F]\n";
      return 2;
    }
    flags[name.substr(2)] = argv[++i];
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pf::Options options;
  options.port = std::stoi(flags["port"]);
  options.token = flags["token"];
  options.observer = [](const pf::Request& r, int status) {
    std::string line = "platform: " + r.method + " " + r.path;
    for (const auto& [name, value] : r.params) line.append(" ").append(name).append("=").append(value);
    if (!r.body.empty()) line += " body=" + r.body;
    line += " project=" + r.project + " -> " + std::to_string(status);
    std::cout << line << std::endl;
  };
  auto platform = pf::PlatformStandIn::Start(options);
  if (!platform) {
    std::cerr << platform.error().Text() << "\n";
    return 1;
  }
  const std::string line = "platform " + (*platform)->host();
  std::cout << line << std::endl;
  if (const std::string& ready = flags["ready-file"]; !ready.empty()) {
    const std::string partial = ready + ".part";
    std::ofstream(partial) << line << "\n";
    std::rename(partial.c_str(), ready.c_str());  // appears whole, never half written
  }

  int sig = 0;
  sigwait(&stop, &sig);
  platform->reset();
  return 0;
}
