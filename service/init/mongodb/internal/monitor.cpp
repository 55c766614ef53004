#include "service/init/mongodb/internal/monitor.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "service/init/mongodb/error.h"

namespace dravik::service::mongodb::internal {

namespace {

// The connection and the server process that a hello answer names.
std::string ConnectionOf(const mongoc_server_description_t& sd) {
  const bson_t* hello = mongoc_server_description_hello_response(&sd);
  std::string named;
  bson_iter_t it;
  if (bson_iter_init_find(&it, hello, "connectionId")) named = std::to_string(bson_iter_as_int64(&it));
  bson_iter_t process;
  if (bson_iter_init(&it, hello) && bson_iter_find_descendant(&it, "topologyVersion.processId", &process) &&
      BSON_ITER_HOLDS_OID(&process)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&process), hex);
    named.append("@").append(hex);
  }
  return named;
}

}  // namespace

Result<std::unique_ptr<Monitor>> Monitor::New(const mongoc_uri_t& uri) {
  UriPtr own(mongoc_uri_copy(&uri));
  if (!mongoc_uri_set_option_as_bool(own.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true))
    return errors::Plain("mongo: cannot set serverSelectionTryOnce for the monitor");
  bson_error_t err;
  ClientPtr client(mongoc_client_new_from_uri_with_error(own.get(), &err));
  if (!client) return FromBsonError(err);
  return std::unique_ptr<Monitor>(new Monitor(std::move(client)));
}

bool Monitor::Check() {
  // A single-threaded client scans every server from within server
  // selection once its last scan is heartbeatFrequencyMS old; which server
  // is selected, or whether one is, does not matter here.
  bson_error_t err;
  mongoc_server_description_t* selected = mongoc_client_select_server(client_.get(), false, nullptr, &err);
  if (selected != nullptr) mongoc_server_description_destroy(selected);

  // The servers that answered: a server whose check failed is Unknown, and
  // libmongoc leaves Unknown ones out.
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(client_.get(), &n);
  std::map<std::string, std::string> answered;
  for (size_t i = 0; i < n; ++i)
    answered.emplace(mongoc_server_description_host(sds[i])->host_and_port, ConnectionOf(*sds[i]));
  mongoc_server_descriptions_destroy_all(sds, n);

  const bool lost = std::any_of(answered_.begin(), answered_.end(), [&](const auto& before) {
    const auto now = answered.find(before.first);
    return now == answered.end() || now->second != before.second;
  });
  answered_ = std::move(answered);
  return lost;
}

}  // namespace dravik::service::mongodb::internal
