#include "service/init/mongodb/internal/monitor.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "service/init/mongodb/error.h"

namespace dravik::service::mongodb::internal {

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
  std::set<std::string> answered;
  for (size_t i = 0; i < n; ++i) answered.insert(mongoc_server_description_host(sds[i])->host_and_port);
  mongoc_server_descriptions_destroy_all(sds, n);

  const bool lost = !std::includes(answered.begin(), answered.end(), answered_.begin(), answered_.end());
  answered_ = std::move(answered);
  return lost;
}

}  // namespace dravik::service::mongodb::internal
