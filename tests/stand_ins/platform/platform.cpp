#include "tests/stand_ins/platform/platform.h"

#include <httplib.h>

#include "tests/stand_ins/gateway/serve.h"

namespace dravik::stand_ins::platform {

PlatformStandIn::PlatformStandIn(Options options) : options_(std::move(options)) {
  replies_[kWarningPath] = {200, R"([{"id":"w1"},{"id":"w2"},{"id":"w3"},{"id":"w4"},{"id":"w5"},{"id":"w6"},{"id":"w7"}])"};
  replies_[kNodePath] = {200, R"([{"id":"asset-1","name":"pump 1"},{"id":"asset-2","name":"pump 2"}])"};
  replies_[kDataQueryPath] = {200, R"([{"name":"avg","value":21.5}])"};
  replies_[kExtPrefix] = {200, R"([{"id":"r1"},{"id":"r2"},{"id":"r3"}])"};
}

Result<std::unique_ptr<PlatformStandIn>> PlatformStandIn::Start(Options options) {
  std::unique_ptr<PlatformStandIn> p(new PlatformStandIn(std::move(options)));
  p->server_ = std::make_unique<httplib::Server>();
  auto handle = [raw = p.get()](const httplib::Request& req, httplib::Response& res) {
    Request in{req.method, req.path, {}, req.body, req.get_header_value("Authorization"),
               req.get_header_value("X-Request-Project")};
    for (const auto& [name, value] : req.params) in.params.emplace(name, value);
    int status = 0;
    std::string body;
    raw->Serve(in, status, body);
    if (raw->options_.observer) raw->options_.observer(in, status);
    res.status = status;
    res.set_content(body, "application/json");
  };
  p->server_->Get(".*", handle);
  p->server_->Post(".*", handle);
  // The gateway stand-in's helper: the same 127.0.0.1 binding and start-up wait.
  auto port = gateway::ServeInBackground(*p->server_, p->options_.port, p->thread_, "platform stand-in");
  if (!port) return port.error();
  p->port_ = *port;
  return p;
}

PlatformStandIn::~PlatformStandIn() { gateway::StopServing(server_.get(), thread_); }

std::string PlatformStandIn::host() const { return "127.0.0.1:" + std::to_string(port_); }

void PlatformStandIn::Serve(const Request& in, int& status, std::string& body) {
  std::lock_guard lock(mu_);
  requests_.push_back(in);
  if (in.authorization != "Bearer " + options_.token) {
    ++refused_;
    status = 401;
    body = R"({"message":"token invalid"})";
    return;
  }
  auto it = replies_.find(in.path);
  if (it == replies_.end() && in.path.rfind(kExtPrefix, 0) == 0) it = replies_.find(kExtPrefix);
  if (it == replies_.end()) {
    status = 404;
    body = R"({"message":"no such path"})";
    return;
  }
  status = it->second.status;
  body = it->second.body;
}

void PlatformStandIn::SetReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

std::vector<Request> PlatformStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int PlatformStandIn::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace dravik::stand_ins::platform
