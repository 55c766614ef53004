// jsonpath: looks up dotted paths ("a.b.0.c") in a JSON document. Keys are
// separated by "."; "#" and "$" are ordinary key characters; on a list, a key
// of decimal digits selects an element. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/util/json/value.h"

namespace dravik::service::jsonpath {

// What a path finds.
struct Lookup {
  enum class Type { kNull, kFalse, kNumber, kString, kTrue, kJSON };
  Type type = Type::kNull;
  std::string raw;  // the value's JSON text; empty when nothing was found
  std::string str;  // kString: the text
  double num = 0;   // kNumber: the number

  // Found: a kind other than null, or any raw text (a null member is found).
  bool Exists() const { return type != Type::kNull || !raw.empty(); }
  // The text form: texts unquoted, integers as written, other numbers in the
  // shortest plain decimal form, true/false, objects and lists as their JSON,
  // null and nothing as the empty text.
  std::string String() const;
  // The typed value: text, double, bool, map or list of typed values, null.
  Value Typed() const;
};

// The result of `path` in `doc`.
Lookup Get(const Value& doc, std::string_view path);

// A lookup result made from a value (for values found by other means).
Lookup FromValue(const Value& v);

}  // namespace dravik::service::jsonpath
