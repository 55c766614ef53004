/*
 * Runs an OAuth client-credentials token endpoint on its own httplib server thread. Start
 * registers one POST handler and then binds through ServeInBackground; the destructor stops the
 * server and joins the thread. For each request, the handler parses the form, numbers and records
 * the request, and checks the credentials. It then names the new token to on_issue and replies
 * with JSON whose expires_in is read at reply time, so set_expires_in affects later replies only.
 */
#include "tests/stand_ins/gateway/token_endpoint.h"

#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/stand_ins/gateway/serve.h"

namespace dravik::stand_ins::gateway {

// expires_in_ reads options_ after it is moved in, which works because options_ is declared first.
TokenEndpoint::TokenEndpoint(TokenEndpointOptions options, OnIssue on_issue)
    : options_(std::move(options)), on_issue_(std::move(on_issue)), expires_in_(options_.expires_in_seconds) {}

service::Result<std::unique_ptr<TokenEndpoint>> TokenEndpoint::Start(TokenEndpointOptions options, OnIssue on_issue) {
  std::unique_ptr<TokenEndpoint> t(new TokenEndpoint(std::move(options), std::move(on_issue)));
  t->server_ = std::make_unique<httplib::Server>();
  TokenEndpoint* self = t.get();
  t->server_->Post("/oauth/token", [self](const httplib::Request& req, httplib::Response& res) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    // The map keeps the first value of a repeated field.
    std::map<std::string, std::string> form(params.begin(), params.end());
    // Refused requests also take a number: a 401 followed by a good request issues token-2.
    const int n = ++self->requests_;
    {
      std::lock_guard lock(self->mu_);
      self->forms_.push_back(form);
    }
    // operator[] adds empty fields to this local copy only; forms_ already holds what was sent.
    if (form["client_id"] != self->options_.client_id || form["client_secret"] != self->options_.client_secret ||
        form["grant_type"] != "client_credentials") {
      res.status = 401;
      res.set_content(R"({"error":"invalid_client"})", "application/json");
      return;
    }
    const std::string token = self->options_.token_prefix + std::to_string(n);
    // on_issue runs before the reply is written, so the gateway requires the new token before the
    // client has it.
    if (self->on_issue_) self->on_issue_(self->options_.token_type + " " + token);
    service::json::Object reply{
        {"access_token", token}, {"token_type", self->options_.token_type}, {"expires_in", self->expires_in_.load()}};
    auto body = service::json::Marshal(reply);
    res.set_content(body ? *body : "{}", "application/json");
  });
  auto port = ServeInBackground(*t->server_, t->options_.port, t->thread_, "token endpoint");
  if (!port) return port.error();
  t->port_ = *port;
  return t;
}

TokenEndpoint::~TokenEndpoint() { StopServing(server_.get(), thread_); }

std::string TokenEndpoint::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }

std::vector<std::map<std::string, std::string>> TokenEndpoint::forms() const {
  std::lock_guard lock(mu_);
  return forms_;
}

}  // namespace dravik::stand_ins::gateway
