// TokenEndpoint: an OAuth client-credentials token endpoint for tests on 127.0.0.1 that
// checks the form, hands out numbered tokens, counts requests and reports each token issued.
// It owns its server thread; every method is safe from any thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/stand_ins/gateway/token_endpoint.h is for tests only: link dravik_gateway_stand_in"
#endif

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"

namespace httplib {
class Server;
}

namespace dravik::stand_ins::gateway {

struct TokenEndpointOptions {
  std::string client_id;      // required in the form, else 401
  std::string client_secret;  // required in the form, else 401
  int port = 0;               // 0: a free port
  int expires_in_seconds = 3600;
  std::string token_type = "Bearer";
  std::string token_prefix = "token-";  // tokens are token-1, token-2, ...
};

class TokenEndpoint {
 public:
  using OnIssue = std::function<void(const std::string& authorization)>;  // "<type> <token>"
  static service::Result<std::unique_ptr<TokenEndpoint>> Start(TokenEndpointOptions options, OnIssue on_issue = {});
  ~TokenEndpoint();

  std::string url() const;  // http://127.0.0.1:<port>/oauth/token
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  // The form fields of every request, in order.
  std::vector<std::map<std::string, std::string>> forms() const;
  void set_expires_in(int seconds) { expires_in_.store(seconds); }

 private:
  TokenEndpoint(TokenEndpointOptions options, OnIssue on_issue);

  const TokenEndpointOptions options_;
  const OnIssue on_issue_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> expires_in_;
  mutable std::mutex mu_;
  std::vector<std::map<std::string, std::string>> forms_;
};

}  // namespace dravik::stand_ins::gateway
