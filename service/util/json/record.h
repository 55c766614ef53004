// Typed records: a record declares its fields once, and that declaration
// drives JSON encoding and decoding, configuration loading and masking.
//
//   struct AuthToken {
//     std::string TokenType;
//     int64_t ExpiresAt = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(json::F("tokenType", &AuthToken::TokenType),
//                              json::F("expiresAt", &AuthToken::ExpiresAt));
//     }
//   };
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace dravik::service::json {

enum FieldFlag : unsigned {
  kOmitEmpty = 1,  // left out of the JSON when empty
  kSecret = 2,     // masked when printed
  kSecretURI = 4,  // a URI whose user-information password is masked when printed
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  const char* name;  // the JSON key
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(const char* name, M C::*member, unsigned flags = 0) {
  return Field<C, M>{name, member, flags};
}

template <class T>
concept Record = requires {
  T::Fields();
};

// Whether an object member's key names the field `json_name`: equal but for ASCII letter case,
// the one rule of the JSON decoder and the configuration loader alike.
bool KeyMatches(std::string_view json_name, std::string_view key);

namespace record_internal {

// Converts to the type of any member, so that T{AnyMember{}, ...} compiles with as many
// initialisers as the aggregate T has members, and not with one more. Never defined: it is
// used only where nothing is evaluated.
struct AnyMember {
  template <class M>
  operator M() const;
};

template <class T, class... Given>
constexpr size_t CountMembers() {
  if constexpr (requires { T{Given{}..., AnyMember{}}; }) {
    return CountMembers<T, Given..., AnyMember>();
  } else {
    return sizeof...(Given);
  }
}

}  // namespace record_internal

// A record declares every data member in Fields(): one left out would be neither decoded,
// encoded, loaded nor masked, silently. Checked for records that are aggregates (all of them
// today), by counting their members.
template <Record T>
constexpr bool DeclaresEveryMember() {
  if constexpr (std::is_aggregate_v<T>) {
    return record_internal::CountMembers<T>() == std::tuple_size_v<decltype(T::Fields())>;
  } else {
    return true;
  }
}

// A list field that, like a Go slice, may be nil: one never set (or set
// from null) encodes as null; one decoded from a list, even an empty one,
// or given elements encodes as that list.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), nil_(false) {}
  List(std::vector<T> items) : std::vector<T>(std::move(items)), nil_(false) {}  // implicit on purpose

  bool nil() const { return nil_ && this->empty(); }
  void set_nil(bool nil) { nil_ = nil; }

 private:
  bool nil_ = true;
};

// Calls fn(field, member reference) for every field of `rec`, in declaration order.
template <Record T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
  static_assert(DeclaresEveryMember<T>(), "a data member of this record is missing from its Fields()");
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::Fields());
}

template <Record T, class Fn>
void ForEachField(const T& rec, Fn&& fn) {
  static_assert(DeclaresEveryMember<T>(), "a data member of this record is missing from its Fields()");
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::Fields());
}

}  // namespace dravik::service::json
