/*
 * Builds the package's errors: one shared no-documents sentinel, and a StoreError copying a driver
 * error's domain, code and message.
 */
#include "service/init/mongodb/error.h"

#include <memory>

namespace dravik::service::mongodb {

const Error& ErrNoDocuments() {
  static const Error e = errors::Plain(std::string(kNoDocuments));
  return e;
}

Error FromBsonError(const bson_error_t& e) {
  return Error(std::make_shared<StoreError>(e.domain, e.code, std::string(e.message)));
}

}  // namespace dravik::service::mongodb
