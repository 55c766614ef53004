/*
 * Scans left to right for the first digit, or a "-" directly followed by a digit, then takes the
 * digits and at most one "." that is followed by a digit, along with the digits after it.
 */
#include "service/util/numberx/numberx.h"

namespace dravik::service::numberx {
namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string GetNumberExp(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const bool minus = s[i] == '-' && i + 1 < s.size() && IsDigit(s[i + 1]);
    if (!minus && !IsDigit(s[i])) continue;
    size_t j = minus ? i + 1 : i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    // A dot with no digit after it is left out, so "3." gives "3".
    if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
      j += 2;
      while (j < s.size() && IsDigit(s[j])) ++j;
    }
    return std::string(s.substr(i, j - i));
  }
  return {};
}

}  // namespace dravik::service::numberx
