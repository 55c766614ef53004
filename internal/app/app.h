// The program's start-up, wiring and main line: the start options, the
// object graph with its chained clean-up (BuildInjector), Init and Run.
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/app/bll/service.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/connector.h"

namespace dravik::internal::app {

using service::Context;
using service::Result;
using service::init::Cleanup;

struct options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;
};

using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

struct Injector {
  bll::Stats StatsBll;
};

struct Wired {
  Injector injector;
  Cleanup cleanup;  // message queue, engine client, Redis, MongoDB: newest first
};

// Opens MongoDB, Redis, the workflow engine and the message broker in this
// order from the loaded configuration; on a failure, what was opened is
// released newest first and the connector's error is returned.
Result<Wired> BuildInjector();

// Loads and prints the configuration, writes the start line, sets up the
// logger, wires the graph and opens the "StatisticsNode" worker; returns the
// clean-up of the graph followed by the logger's.
Result<Cleanup> Init(const Context& ctx, const std::vector<Option>& opts);

// Init, then waits for signals: hang-up is logged and ignored; interrupt,
// terminate and quit run the clean-up, log "服务退出", and end the process
// one second later with status 0. Returns only when start-up fails.
Result<void> Run(const Context& ctx, const std::vector<Option>& opts);

}  // namespace dravik::internal::app
