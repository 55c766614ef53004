#include "service/init/mongodb/keys.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dravik::service::mongodb {
namespace {

using json::Array;
using json::Member;
using json::Object;

constexpr std::string_view kStoreKey = "_id";
constexpr std::string_view kPlatformKey = "id";
constexpr std::string_view kIn = "$in";
constexpr std::string_view kIdSuffix = "Id";
constexpr std::string_view kStoreKeySuffix = "._id";

// Puts `value` under `to` in place of member i, as a map assignment followed
// by deleting the old key would: an existing `to` takes the value where it
// stands and member i goes; otherwise member i is renamed where it stands,
// which keeps the map's order. Returns the index of the next member to visit
// (a member moved behind i may be visited again; every walker is idempotent).
size_t Rename(std::vector<Member>& members, size_t i, std::string to, Value value) {
  for (size_t j = 0; j < members.size(); ++j) {
    if (j != i && members[j].key == to) {
      members[j].value = std::move(value);
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      return i;
    }
  }
  members[i].key = std::move(to);
  members[i].value = std::move(value);
  return i + 1;
}

// Converts every value of a map with ConvertKeyUnderlineID and renames the
// key `from` to `to`.
void ConvertMap(Object& o, std::string_view from, std::string_view to) {
  auto& members = o.members();
  for (size_t i = 0; i < members.size();) {
    ConvertKeyUnderlineID(members[i].value);
    if (members[i].key == from)
      i = Rename(members, i, std::string(to), std::move(members[i].value));
    else
      ++i;
  }
}

// The walk of both converters: at the top, the key `from` becomes `to`;
// below it, every value is converted store to platform.
Value& ConvertTop(Value& v, std::string_view from, std::string_view to) {
  if (Object* o = v.GetObject()) {
    ConvertMap(*o, from, to);
  } else if (Array* a = v.GetArray()) {
    for (Value& e : *a) ConvertKeyUnderlineID(e);
  }
  return v;
}

bool IsSentinel(const Value& v) {
  const std::string* s = v.GetString();
  return s != nullptr && *s == kDropBadValueEmptyArray;
}

bool IsEmptyList(const Value& v) {
  const Array* a = v.GetArray();
  return a != nullptr && a->empty();
}

bool IsEmptyMap(const Value& v) {
  const Object* o = v.GetObject();
  return o != nullptr && o->empty();
}

// The store's name for a platform key: "id" is "_id", "<x>Id" is "<x>._id";
// nothing when the key keeps its name.
std::optional<std::string> StoreKey(std::string_view key) {
  if (key == kPlatformKey) return std::string(kStoreKey);
  if (key.ends_with(kIdSuffix))
    return std::string(key.substr(0, key.size() - kIdSuffix.size())).append(kStoreKeySuffix);
  return std::nullopt;
}

std::optional<Value> Sanitise(Value& v);

// Sanitises a map in place; the sentinel when its "$in" can match nothing.
std::optional<Value> SanitiseMap(Object& o) {
  auto& members = o.members();
  for (size_t i = 0; i < members.size();) {
    Member& m = members[i];
    if (m.key == kIn) {
      if (m.value.IsNull() || IsEmptyList(m.value)) return Value(kDropBadValueEmptyArray);
      ++i;  // any other "$in" is the store's business: neither walked nor renamed
      continue;
    }
    if (std::optional<Value> r = Sanitise(m.value)) m.value = std::move(*r);
    if (IsSentinel(m.value) || (IsEmptyList(m.value) && m.key.starts_with('$'))) {
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (std::optional<std::string> to = StoreKey(m.key))
      i = Rename(members, i, std::move(*to), std::move(m.value));
    else
      ++i;
  }
  return std::nullopt;
}

// A new list of the sanitised elements, without the maps that ended empty.
Array SanitiseList(Array& a) {
  Array out;
  out.reserve(a.size());
  for (Value& e : a) {
    std::optional<Value> r = Sanitise(e);
    const Value& result = r ? *r : e;
    if (IsEmptyMap(result)) continue;
    out.push_back(r ? std::move(*r) : e);
  }
  return out;
}

// Nothing when v itself, changed in place, is the result; else what replaces it.
std::optional<Value> Sanitise(Value& v) {
  if (Object* o = v.GetObject()) return SanitiseMap(*o);
  if (Array* a = v.GetArray()) return Value(SanitiseList(*a));
  return std::nullopt;
}

}  // namespace

Value& ConvertKeyUnderlineID(Value& v) { return ConvertTop(v, kStoreKey, kPlatformKey); }

Value& ConvertKeyID(Value& v) { return ConvertTop(v, kPlatformKey, kStoreKey); }

Value RemoveEmptyOrNilArray(Value& v) {
  if (std::optional<Value> r = Sanitise(v)) return std::move(*r);
  return v;
}

}  // namespace dravik::service::mongodb
