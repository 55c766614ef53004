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

namespace record_internal {

constexpr char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// KeyMatches at compile time.
constexpr bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  return true;
}

// Two fields name one member.
template <class A, class B>
constexpr bool SameMember(const A& a, const B& b) {
  if constexpr (std::is_same_v<typename A::Member, typename B::Member>) {
    return a.member == b.member;
  } else {
    return false;
  }
}

// Two fields name one member, or one JSON key (the decoder would fill only the first).
template <class A, class B>
constexpr bool Clash(const A& a, const B& b) {
  return SameMember(a, b) || SameKey(a.name, b.name);
}

template <class Tuple, size_t... I>
constexpr bool AllDistinct(const Tuple& fields, std::index_sequence<I...>) {
  bool distinct = true;
  // Each field against those after it.
  auto against_later = [&]<size_t A>(std::integral_constant<size_t, A>) {
    ((I > A ? (distinct = distinct && !Clash(std::get<A>(fields), std::get<I>(fields))) : false), ...);
  };
  (against_later(std::integral_constant<size_t, I>{}), ...);
  return distinct;
}

// How many members the fields name, each counted once.
template <class Tuple, size_t... I>
constexpr size_t MembersNamed(const Tuple& fields, std::index_sequence<I...>) {
  size_t named = 0;
  // A field counts when no field before it names its member.
  auto count_first = [&]<size_t A>(std::integral_constant<size_t, A>) {
    bool first = true;
    ((I < A ? (first = first && !SameMember(std::get<I>(fields), std::get<A>(fields))) : false), ...);
    if (first) ++named;
  };
  (count_first(std::integral_constant<size_t, I>{}), ...);
  return named;
}

}  // namespace record_internal

// Whether a record's Fields() list each member once and each JSON key once (keys compared as
// the decoder compares them, without regard to ASCII letter case).
template <Record T>
constexpr bool FieldsDistinct() {
  constexpr auto fields = T::Fields();
  return record_internal::AllDistinct(fields, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
}

// Whether a record's Fields() name each of its data members (once or more). Records are
// aggregates, so that their members can be counted: with as many distinct members named as
// the record has, none is left out. False for a record that is no aggregate.
template <Record T>
constexpr bool NamesEveryMember() {
  if constexpr (std::is_aggregate_v<T>) {
    constexpr auto fields = T::Fields();
    return record_internal::MembersNamed(fields, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>()) ==
           record_internal::CountMembers<T>();
  } else {
    return false;
  }
}

// A record declares every data member in Fields(), once and under one name: a member left out,
// or listed in another's place, would be neither decoded, encoded, loaded nor masked,
// silently.
template <Record T>
constexpr bool DeclaresEveryMember() {
  return NamesEveryMember<T>() && FieldsDistinct<T>();
}

// The checks every use of a record's fields makes, each stating one fault, so that an unsound
// declaration is refused with what is wrong with it and nothing else: the members of a record
// that is no aggregate cannot be counted, so none is said to be missing.
template <Record T>
constexpr void CheckRecord() {
  static_assert(std::is_aggregate_v<T>, "a record must be an aggregate, so that its members can be counted");
  static_assert(FieldsDistinct<T>(), "a record's Fields() list a member or a JSON name twice");
  static_assert(!std::is_aggregate_v<T> || NamesEveryMember<T>(),
                "a data member of this record is missing from its Fields()");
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
  CheckRecord<T>();
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::Fields());
}

template <Record T, class Fn>
void ForEachField(const T& rec, Fn&& fn) {
  CheckRecord<T>();
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::Fields());
}

}  // namespace dravik::service::json
