// Compiled by scripts/check-gates alone, never built, with the flags of a production source of
// the gcc build. Without GATE_CASE the record is sound and compiles; each GATE_CASE breaks the
// record's declaration of its fields, which the first use of its fields must refuse with the
// messages that its line names between slashes, and with no other.
#include <string>
#include <tuple>

#include "service/util/json/record.h"

namespace dravik::gates {

using service::json::F;

#if GATE_CASE == 3  // not an aggregate: its members cannot be counted /must be an aggregate/
class Login {
 public:
  Login() = default;
#else
struct Login {
#endif
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
#if GATE_CASE == 1  // a member listed twice under two names, another left out /(name twice|is missing)/
    return std::make_tuple(F("Username", &Login::Username), F("Password", &Login::Username));
#elif GATE_CASE == 2  // two members under one JSON name, as the decoder compares names /name twice/
    return std::make_tuple(F("username", &Login::Username), F("USERNAME", &Login::Password));
#elif GATE_CASE == 4  // a member left out /is missing/
  return std::make_tuple(F("Username", &Login::Username));
#else
  return std::make_tuple(F("Username", &Login::Username), F("Password", &Login::Password, service::json::kSecret));
#endif
  }
};

int Count(const Login& login) {
  int n = 0;
  service::json::ForEachField(login, [&](const auto&, const auto&) { ++n; });
  return n;
}

}  // namespace dravik::gates
