// Moment and Lodash: the texts of the two script libraries that template
// scripts find loaded (Moment.js 2.29.1, Lodash 4.17.15, minified), embedded
// from the pinned npm packages at build time. Read-only; any thread may read.
#pragma once

#include <string_view>

namespace dravik::service::flow::js {

// Run as a script without `module`, `exports` and `define`, it sets the global `moment`.
extern const std::string_view Moment;
// Run as a script without `module`, `exports` and `define`, it sets the global `_`.
extern const std::string_view Lodash;

}  // namespace dravik::service::flow::js
