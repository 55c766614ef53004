// ControlServer: the gateway stand-in's HTTP/JSON control port on 127.0.0.1, for shell
// scripts. It refers to a stand-in that outlives it and owns its server thread; any thread.
//
//   POST /jobs            {"type", "customHeaders", "variables", "retries", "bpmnProcessId", "elementId"}
//                         (headers and variables as JSON objects or as JSON texts) -> {"key": n}
//   GET  /jobs/<key>?wait=<ms>  the job once it has an outcome (or as it is after the wait):
//                         {"key", "type", "state", "retries", "activations", "failures",
//                          "errorMessage", "variables"}
//   GET  /jobs            every job, in key order
//   GET  /calls/activate  the ActivateJobs requests received
//   POST /inject          {"rpc": "ActivateJobs"|"CompleteJob"|"FailJob"|"Topology", "code": 14, "count": 3}
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/stand_ins/gateway/control.h is for tests only: link dravik_gateway_stand_in"
#endif

#include <memory>
#include <string>
#include <thread>

#include "service/util/json/value.h"
#include "tests/stand_ins/gateway/gateway.h"

namespace httplib {
class Server;
}

namespace dravik::stand_ins::gateway {

// A job as the control port shows it.
service::json::Object JobToJson(const Job& job);

class ControlServer {
 public:
  // `port` 0: a free port.
  static Result<std::unique_ptr<ControlServer>> Start(GatewayStandIn& gateway, int port = 0);
  ~ControlServer();

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>

 private:
  explicit ControlServer(GatewayStandIn& gateway);
  void Routes();

  GatewayStandIn& gateway_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace dravik::stand_ins::gateway
