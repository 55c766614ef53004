#include "service/util/json/value.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace dravik::service::json {

std::string ObjectId::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

ObjectId ObjectId::Generate() {
  // 4 bytes of seconds, 5 random bytes chosen once per process, 3 bytes of counter.
  static const uint64_t process_random = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}())};
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
  ObjectId id;
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) id.bytes[4 + i] = static_cast<uint8_t>(process_random >> (8 * i));
  for (int i = 0; i < 3; ++i) id.bytes[9 + i] = static_cast<uint8_t>(c >> (16 - 8 * i));
  return id;
}

Value* Object::Find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Object::Find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  members_.push_back(Member{std::string(key), Value()});
  return members_.back().value;
}

void Object::Set(std::string_view key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
  } else {
    members_.push_back(Member{std::string(key), std::move(value)});
  }
}

bool Object::Erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Object::AppendUnique(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    const Value* v = b.Find(m.key);
    if (v == nullptr || !(*v == m.value)) return false;
  }
  return true;
}

std::optional<double> Value::Number() const {
  if (const auto* i = GetInt()) return static_cast<double>(*i);
  if (const auto* d = GetDouble()) return *d;
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  const Object* o = GetObject();
  return o ? o->Find(key) : nullptr;
}

Value* Value::Find(std::string_view key) {
  Object* o = GetObject();
  return o ? o->Find(key) : nullptr;
}

std::string_view Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kDouble: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kObjectId: return "objectId";
    case Kind::kTime: return "time";
  }
  return "value";
}

}  // namespace dravik::service::json
