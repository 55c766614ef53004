// numberx: picking numbers out of texts. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace dravik::service::numberx {

// The leftmost run of an optional "-", ASCII digits and optionally "." and
// more digits (the longest such run at that place); the empty text when the
// text holds no digit. "前3天" gives "3", "-2.5 天" gives "-2.5", "1.2.3" gives "1.2".
std::string GetNumberExp(std::string_view text);

}  // namespace dravik::service::numberx
