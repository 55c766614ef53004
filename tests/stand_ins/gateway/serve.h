// Private to the stand-in: runs an httplib server on 127.0.0.1 on a thread of
// its own, for the control port and the token endpoint. Called by their owners only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/stand_ins/gateway/serve.h is for tests only: link dravik_gateway_stand_in"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/errors/errors.h"

namespace httplib {
class Server;
}

namespace dravik::stand_ins::gateway {

// Binds `server` to 127.0.0.1:`port` (0: a free port), starts it on `thread`
// and returns once it listens, with the port.
service::Result<int> ServeInBackground(httplib::Server& server, int port, std::thread& thread, std::string_view what);
// Stops `server` and joins `thread`.
void StopServing(httplib::Server* server, std::thread& thread);

// A whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace dravik::stand_ins::gateway
