#include "service/util/formatx/formatx.h"

namespace dravik::service::formatx {

// Values own their containers, so a copy is already deep.
Value DeepCopy(const Value& v) { return v; }

std::vector<std::string> InterfaceListToStringList(const json::Array& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Value& v : list) {
    if (const std::string* s = v.GetString()) {
      out.push_back(*s);
    } else if (const json::ObjectId* id = v.GetObjectId()) {
      out.push_back(id->Hex());
    }
  }
  return out;
}

}  // namespace dravik::service::formatx
