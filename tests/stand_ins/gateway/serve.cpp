#include "tests/stand_ins/gateway/serve.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace dravik::stand_ins::gateway {

service::Result<int> ServeInBackground(httplib::Server& server, int port, std::thread& thread, std::string_view what) {
  // httplib writes a reply's headers and body apart; with Nagle on, the body waits for the
  // peer's delayed ACK, about 40 ms per request on a kept-alive connection. Accepted
  // sockets take the option from the listening one, so it is set before binding.
  server.set_tcp_nodelay(true);
  // SO_REUSEADDR alone, in place of httplib's SO_REUSEPORT: a stand-in started again at once
  // binds its port while the connections of the last one are in TIME-WAIT, and a port that
  // another process listens on is still refused.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (port > 0) {
    if (!server.bind_to_port("127.0.0.1", port))
      return service::errors::Errorf("%s: cannot listen on 127.0.0.1:%d", what, port);
  } else {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return service::errors::Errorf("%s: cannot listen on 127.0.0.1", what);
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() is lost on a server that has not started to listen yet.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void StopServing(httplib::Server* server, std::thread& thread) {
  if (server) server->stop();
  if (thread.joinable()) thread.join();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

}  // namespace dravik::stand_ins::gateway
