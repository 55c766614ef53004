// Monitor: one libmongoc single-threaded client of its own that checks the
// servers of a URI, for the pool's background thread. Not safe for use by
// two threads at once: one thread runs the checks, and destroys it after.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "service/init/mongodb/internal/handles.h"

namespace dravik::service::mongodb::internal {

class Monitor {
 public:
  // A client over a copy of `uri` that gives up server selection after one
  // round of checks (serverSelectionTryOnce), so that a round never waits
  // for serverSelectionTimeoutMS; it connects on the first Check.
  static Result<std::unique_ptr<Monitor>> New(const mongoc_uri_t& uri);

  // One round: a hello to each server of the topology, on this client's own
  // connection to it (libmongoc's blocking scan, which server selection
  // runs when the last round is heartbeatFrequencyMS old; the caller waits
  // at least that long between two calls). Takes up to connectTimeoutMS.
  // True when a server that answered the round before did not answer this
  // one, or answered on another connection or from another process (it
  // went away and came back in between: the connections to it are dead).
  bool Check();

 private:
  explicit Monitor(ClientPtr client) : client_(std::move(client)) {}

  ClientPtr client_;
  // host:port of the servers that answered the last round, and what their
  // answer named of the connection and the process (connectionId and
  // topologyVersion.processId; empty where the server names neither).
  std::map<std::string, std::string> answered_;
};

}  // namespace dravik::service::mongodb::internal
