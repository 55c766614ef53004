/*
 * Implements the out-of-line parts of ObjectId, Object and Value: hex text and generation of ids,
 * key lookup and editing in objects, and printf-style formatting. Object keeps its members in a
 * vector and every lookup is a linear scan by exact bytes, so Set, operator[] and Erase look
 * before they change anything, while AppendUnique skips the look. GoFormat recurses through arrays
 * and objects, giving each element its own Printer that keeps the caller's verb but has its width
 * set to -1. PrintTo writes the kind name, then the %v text.
 */
#include "service/util/json/value.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <ostream>
#include <random>

namespace dravik::service::json {

// Each byte becomes two digits, high nibble first, so byte 0xa7 gives "a7"; with 12 bytes every
// one of the 24 presized characters is written.
std::string ObjectId::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

// A length other than 24, or any character that is not a hex digit, yields nothing; no partial id
// is returned.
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
    // Two nibbles make one byte: "3F" gives 3 << 4 | 15 = 63.
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// The function statics are initialised once, on the first call; fetch_add hands each caller a
// distinct counter value, and relaxed order is enough because only that distinctness is used.
ObjectId ObjectId::Generate() {
  // 4 bytes of seconds, 5 random bytes chosen once per process, 3 bytes of counter.
  static const uint64_t process_random = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}())};
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
  ObjectId id;
  // The seconds are stored most significant byte first (shift 24, 16, 8, 0), so comparing ids byte
  // by byte orders them by second first.
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  // The low five bytes of process_random are stored low byte first; its top three bytes are not
  // used.
  for (int i = 0; i < 5; ++i) id.bytes[4 + i] = static_cast<uint8_t>(process_random >> (8 * i));
  // Only the low 24 bits of the counter are kept, high byte first, so the bytes repeat after 2^24
  // calls.
  for (int i = 0; i < 3; ++i) id.bytes[9 + i] = static_cast<uint8_t>(c >> (16 - 8 * i));
  return id;
}

// Keys are compared byte for byte, with no case folding; the pointer stays valid until members_ is
// reallocated or a member is erased.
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

// Appending can reallocate members_, which invalidates pointers and references from earlier Find
// or operator[] calls.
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

// vector::erase keeps the remaining members in their insertion order.
bool Object::Erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

// The pointers point into members_, so they are invalid after any change to the object; keys are
// unique, so there are no ties and the order is always the same.
std::vector<const Member*> Object::Sorted() const {
  std::vector<const Member*> sorted;
  sorted.reserve(members_.size());
  for (const auto& m : members_) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  return sorted;
}

// A duplicate key would be hidden, since Find returns only the first match.
void Object::AppendUnique(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
}

// Keys are unique, so equal sizes plus every key of a found in b with an equal value means the key
// sets are the same: {"a":1,"b":2} equals {"b":2,"a":1}.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    const Value* v = b.Find(m.key);
    if (v == nullptr || !(*v == m.value)) return false;
  }
  return true;
}

// Ints above 2^53 in magnitude can lose precision when converted.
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

// kInt and kDouble share "number"; the final return is reached only for a value outside the
// enumerators.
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

namespace {

std::string_view KindNameOf(const Value& v) { return Value::KindName(v.kind()); }

// Go's time.Time text: "2006-01-02 15:04:05.999999999 -0700 MST", local zone.
std::string TimeText(Time t) {
  // Floor division for times before the epoch: -1500000 us gives secs -1 and frac -500000, which
  // are adjusted to secs -2 and frac 500000.
  const auto us = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(us / 1000000);
  int64_t frac = us % 1000000;
  if (frac < 0) frac += 1000000, --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  // Whole seconds print no fraction; trailing zeros are trimmed, so 250000 us prints ".25".
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string_view f(buf);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  // %z writes the numeric offset and %Z the zone abbreviation, both from the same local tm.
  n = std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out.append(buf, n);
  return out;
}

}  // namespace

// The caller's width is not passed on to the elements; elements are separated by single spaces.
void GoFormat(Printer& p, const Array& a) {
  FmtSpec elem = p.spec();
  elem.width = -1;
  p.out() += '[';
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) p.out() += ' ';
    Printer ep(p.out(), elem);
    GoFormat(ep, a[i]);
  }
  p.out() += ']';
}

// Members are printed in sorted key order, whatever the insertion order, and each key goes through
// the element printer just like its value.
void GoFormat(Printer& p, const Object& o) {
  const std::vector<const Member*> sorted = o.Sorted();
  FmtSpec elem = p.spec();
  elem.width = -1;
  p.out() += "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) p.out() += ' ';
    Printer ep(p.out(), elem);
    ep.String(sorted[i]->key);
    p.out() += ':';
    GoFormat(ep, sorted[i]->value);
  }
  p.out() += ']';
}

void GoFormat(Printer& p, const Value& v) {
  switch (v.kind()) {
    // With %v, null prints as a padded "<nil>"; any other verb writes, for example with %d,
    // "%!d(<nil>)" unpadded.
    case Value::Kind::kNull:
      if (p.spec().verb == 'v') return p.Pad("<nil>");
      p.out() += "%!";
      p.out() += p.spec().verb;
      p.out() += "(<nil>)";
      return;
    case Value::Kind::kBool: return p.Bool(*v.GetBool());
    case Value::Kind::kInt: return p.Int(*v.GetInt(), "int64");
    case Value::Kind::kDouble: return p.Float(*v.GetDouble());
    case Value::Kind::kString: return p.String(*v.GetString());
    case Value::Kind::kArray: return GoFormat(p, *v.GetArray());
    case Value::Kind::kObject: return GoFormat(p, *v.GetObject());
    // The id is printed as the text ObjectID("…hex…") through String, so string verbs apply to all
    // of it.
    case Value::Kind::kObjectId: return p.String("ObjectID(\"" + v.GetObjectId()->Hex() + "\")");
    case Value::Kind::kTime: return p.String(TimeText(*v.GetTime()));
  }
}

// For example, a null value prints as "null <nil>".
void PrintTo(const Value& v, std::ostream* os) {
  // The kind first, so that 5 and 5.0 tell apart.
  *os << (v.IsInt() ? "int64" : v.IsDouble() ? "float64" : KindNameOf(v)) << " " << Sprintf("%v", v);
}

}  // namespace dravik::service::json
