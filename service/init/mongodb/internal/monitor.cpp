#include "service/init/mongodb/internal/monitor.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "service/init/mongodb/error.h"

namespace dravik::service::mongodb::internal {

namespace {

// The connection and the server process that a hello answer names.
Monitor::Answer AnswerOf(const mongoc_server_description_t& sd) {
  const bson_t* hello = mongoc_server_description_hello_response(&sd);
  Monitor::Answer answer;
  bson_iter_t it;
  if (bson_iter_init_find(&it, hello, "connectionId")) answer.connection = std::to_string(bson_iter_as_int64(&it));
  bson_iter_t process;
  if (bson_iter_init(&it, hello) && bson_iter_find_descendant(&it, "topologyVersion.processId", &process) &&
      BSON_ITER_HOLDS_OID(&process)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&process), hex);
    answer.process = hex;
  }
  return answer;
}

Result<ClientPtr> NewMonitorClient(const mongoc_uri_t& uri) {
  bson_error_t err;
  ClientPtr client(mongoc_client_new_from_uri_with_error(&uri, &err));
  if (!client) return FromBsonError(err);
  return client;
}

}  // namespace

Result<std::unique_ptr<Monitor>> Monitor::New(const mongoc_uri_t& uri) {
  UriPtr own(mongoc_uri_copy(&uri));
  if (!mongoc_uri_set_option_as_bool(own.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true))
    return errors::Plain("mongo: cannot set serverSelectionTryOnce for the monitor");
  auto client = NewMonitorClient(*own);
  if (!client) return client.error();
  return std::unique_ptr<Monitor>(new Monitor(std::move(own), std::move(*client)));
}

ServerState Monitor::Check(Scan scan) {
  if (scan == Scan::kNow) {
    // The URI made a client once, so it makes one again; should it not,
    // the old client checks (when due) rather than none.
    if (auto fresh = NewMonitorClient(*uri_)) client_ = std::move(*fresh);
  }
  // A single-threaded client scans every server from within server
  // selection once its last scan is heartbeatFrequencyMS old; which server
  // is selected, or whether one is, does not matter here.
  bson_error_t err;
  mongoc_server_description_t* selected = mongoc_client_select_server(client_.get(), false, nullptr, &err);
  ServerState state{.answered = selected != nullptr};
  if (selected != nullptr) mongoc_server_description_destroy(selected);

  // The servers that answered: a server whose check failed is Unknown, and
  // libmongoc leaves Unknown ones out.
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(client_.get(), &n);
  std::map<std::string, Answer> answered;
  for (size_t i = 0; i < n; ++i)
    answered.emplace(mongoc_server_description_host(sds[i])->host_and_port, AnswerOf(*sds[i]));
  mongoc_server_descriptions_destroy_all(sds, n);

  // A new client answers on a new connection of its own: only a server
  // missing or another process tells a loss then.
  state.lost = std::any_of(answered_.begin(), answered_.end(), [&](const auto& before) {
    const auto now = answered.find(before.first);
    return now == answered.end() || now->second.process != before.second.process ||
           (scan == Scan::kWhenDue && now->second.connection != before.second.connection);
  });
  answered_ = std::move(answered);
  return state;
}

}  // namespace dravik::service::mongodb::internal
