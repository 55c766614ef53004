// Value: the dynamic record value of the system (null, bool, int64, double,
// text, array, object, object id, time). One type serves workflow variables,
// configurations, queries, store documents and script results. Objects keep
// their members in insertion order; the JSON encoder writes them sorted.
// A Value is a plain value type: copies are deep, and one Value must not be
// changed by one thread while another reads it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/util/sprintf/sprintf.h"

namespace dravik::service::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// An instant, shown in the process's local zone. Microseconds keep script and
// store dates (milliseconds) exact over a range of ±292,000 years.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The 12-byte identifier of a store record; its text form is 24 lower-case hex digits.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  std::string Hex() const;
  // Reads 24 hex digits (either case); nothing for any other text.
  static std::optional<ObjectId> FromHex(std::string_view hex);
  // A new identifier: seconds since the epoch, a per-process random value and a counter.
  static ObjectId Generate();

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// String-keyed members in insertion order; keys are unique.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // These and the members below are defined after Member: clang instantiates
  // vector's constexpr members where they are first used, and Member must be
  // complete by then.
  Object() = default;
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The member's value, appended as null when absent.
  Value& operator[](std::string_view key);
  // Replaces the value of `key` in place, or appends it.
  void Set(std::string_view key, Value value);
  // Removes `key`; false when it was absent.
  bool Erase(std::string_view key);
  // Appends without looking for an equal key; the caller guarantees uniqueness.
  void AppendUnique(std::string key, Value value);
  void Reserve(size_t n);

  // The members in ascending byte order of their keys.
  std::vector<const Member*> Sorted() const;

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject, kObjectId, kTime };

  Value() = default;
  // Implicit conversions keep literals short.
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}
  Value(ObjectId v) : v_(v) {}
  Value(Time v) : v_(v) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsObjectId() const { return kind() == Kind::kObjectId; }
  bool IsTime() const { return kind() == Kind::kTime; }

  // Pointers to the held value, or null when the kind differs.
  const bool* GetBool() const { return std::get_if<bool>(&v_); }
  const int64_t* GetInt() const { return std::get_if<int64_t>(&v_); }
  const double* GetDouble() const { return std::get_if<double>(&v_); }
  const std::string* GetString() const { return std::get_if<std::string>(&v_); }
  std::string* GetString() { return std::get_if<std::string>(&v_); }
  const Array* GetArray() const { return std::get_if<Array>(&v_); }
  Array* GetArray() { return std::get_if<Array>(&v_); }
  const Object* GetObject() const { return std::get_if<Object>(&v_); }
  Object* GetObject() { return std::get_if<Object>(&v_); }
  const ObjectId* GetObjectId() const { return std::get_if<ObjectId>(&v_); }
  const Time* GetTime() const { return std::get_if<Time>(&v_); }

  // The number as a double (ints converted); nothing for other kinds.
  std::optional<double> Number() const;

  // Object access: the member's value, or null when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Strict kinds: 5 and 5.0 differ; objects compare as maps.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  // The name of a kind, as used in messages ("string", "number", ...).
  static std::string_view KindName(Kind k);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object, ObjectId, Time> v_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// printf verbs print values in their default text form: maps as "map[" with
// key:value pairs in key order and "]", lists as "[" elements "]", null as "<nil>".
void GoFormat(Printer& p, const Value& v);
void GoFormat(Printer& p, const Object& o);
void GoFormat(Printer& p, const Array& a);

// Test frameworks print values in that form too.
void PrintTo(const Value& v, std::ostream* os);

inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline void Object::Reserve(size_t n) { members_.reserve(n); }

inline Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const auto& m : members) Set(m.key, m.value);
}

}  // namespace dravik::service::json

namespace dravik::service {
using json::Value;
}  // namespace dravik::service
