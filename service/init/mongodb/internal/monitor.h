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

// What one round of server checks found.
struct ServerState {
  // A server answered: server selection found one (the primary, or the
  // one server of a direct connection).
  bool answered = false;
  // A server that answered the round before did not answer this one, or
  // answered on another connection or from another process (it went away
  // and came back in between: the connections to it are dead).
  bool lost = false;

  // Whether calls can expect an answer: a client's own server selection
  // and endSessions would wait for a server otherwise.
  bool Answering() const { return answered && !lost; }
};

// When a round checks the servers.
enum class Scan {
  kWhenDue,  // when the last check is heartbeatFrequencyMS old (libmongoc's own rule)
  kNow,      // at once, on a new connection, whatever the last check found
};

class Monitor {
 public:
  // A client over a copy of `uri` that gives up server selection after one
  // round of checks (serverSelectionTryOnce), so that a round never waits
  // for serverSelectionTimeoutMS; it connects on the first Check.
  static Result<std::unique_ptr<Monitor>> New(const mongoc_uri_t& uri);

  // One round: a hello to each server of the topology, on this client's own
  // connection to it (libmongoc's blocking scan, which server selection
  // runs when the last round is heartbeatFrequencyMS old; with kWhenDue the
  // caller waits at least that long between two calls, or the round only
  // repeats what the last one found). kNow replaces the client by a new
  // one first, whose first selection always scans; its answers come on
  // connections of its own, so then only a server missing or answering
  // from another process is lost. Takes up to connectTimeoutMS.
  ServerState Check(Scan scan = Scan::kWhenDue);

  // What a hello answer named of the connection and the process
  // (connectionId and topologyVersion.processId; empty where it names neither).
  struct Answer {
    std::string connection;
    std::string process;
  };

 private:
  Monitor(UriPtr uri, ClientPtr client) : uri_(std::move(uri)), client_(std::move(client)) {}

  const UriPtr uri_;  // with serverSelectionTryOnce
  ClientPtr client_;
  // host:port of the servers that answered the last round, and their answers.
  std::map<std::string, Answer> answered_;
};

}  // namespace dravik::service::mongodb::internal
