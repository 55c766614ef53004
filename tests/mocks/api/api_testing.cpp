/*
 * Builds the stubs' shared failure by formatting the operation name ahead of the fixed text.
 */
#include "tests/mocks/api/api_testing.h"

#include "service/util/sprintf/sprintf.h"

namespace dravik::service::api::testing {

Error UnimplementedClient::NotImplemented(std::string_view operation) {
  return errors::Errorf("%s: not implemented", operation);
}

}  // namespace dravik::service::api::testing
