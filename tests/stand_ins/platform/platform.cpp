#include "tests/stand_ins/platform/platform.h"

#include <httplib.h>

#include <thread>

#include "tests/stand_ins/gateway/serve.h"

namespace dravik::stand_ins::platform {

PlatformStandIn::PlatformStandIn(Options options) : options_(std::move(options)) {
  replies_[kWarningPath] = {200,
                            R"([{"id":"w1"},{"id":"w2"},{"id":"w3"},{"id":"w4"},{"id":"w5"},{"id":"w6"},{"id":"w7"}])"};
  replies_[kNodePath] = {200, R"([{"id":"asset-1","name":"pump 1"},{"id":"asset-2","name":"pump 2"}])"};
  replies_[kDataQueryPath] = {200, R"([{"name":"avg","value":21.5}])"};
  replies_[kExtPrefix] = {200, R"([{"id":"r1"},{"id":"r2"},{"id":"r3"}])"};
}

Result<std::unique_ptr<PlatformStandIn>> PlatformStandIn::Start(Options options) {
  std::unique_ptr<PlatformStandIn> p(new PlatformStandIn(std::move(options)));
  if (p->options_.cert_file.empty()) {
    p->server_ = std::make_unique<httplib::Server>();
  } else {
    auto https = std::make_unique<httplib::SSLServer>(p->options_.cert_file.c_str(), p->options_.key_file.c_str());
    if (!https->is_valid()) return service::errors::Plain("platform stand-in: cannot load " + p->options_.cert_file);
    p->server_ = std::move(https);
  }
  // As the platform's services send it. httplib compresses only a bare "application/json" for a
  // client that accepts gzip or br (brotli takes a minute over 64 MiB), so replies go out as
  // they are and the benchmarks measure dravik, not the stand-in.
  static constexpr const char* kContentType = "application/json; charset=utf-8";
  auto handle = [raw = p.get()](const httplib::Request& req, httplib::Response& res) {
    Request in{req.method,
               req.path,
               {},
               req.body,
               req.get_header_value("Authorization"),
               req.get_header_value("X-Request-Project")};
    for (const auto& [name, value] : req.params) in.params.emplace(name, value);
    const Reply reply = raw->Serve(in);
    if (raw->options_.observer) raw->options_.observer(in, reply.status);
    // Outside the lock, so that a slow reply holds up no other request.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (reply.close_connection) {
      // A provider that gives up before writing anything ends the connection after the headers.
      res.set_chunked_content_provider(kContentType, [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, kContentType);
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

Reply PlatformStandIn::Serve(const Request& in) {
  std::lock_guard lock(mu_);
  requests_.push_back(in);
  if (in.authorization != "Bearer " + options_.token) {
    ++refused_;
    return {401, R"({"message":"token invalid"})"};
  }
  auto it = replies_.find(in.path);
  if (it == replies_.end() && in.path.rfind(kExtPrefix, 0) == 0) it = replies_.find(kExtPrefix);
  if (it == replies_.end()) return {404, R"({"message":"no such path"})"};
  return it->second;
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
