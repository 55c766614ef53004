// formatx: copying nested record values and flattening mixed lists into
// texts. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "service/util/json/value.h"

namespace dravik::service::formatx {

// A copy whose maps and lists are new, so that changing the copy at any depth
// leaves the source unchanged.
Value DeepCopy(const Value& v);

// The texts of a list in order: texts unchanged, object ids as their 24 hex
// digits; every other element is dropped.
std::vector<std::string> InterfaceListToStringList(const json::Array& list);

}  // namespace dravik::service::formatx
