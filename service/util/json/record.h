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

#include <initializer_list>
#include <tuple>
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

// A list field that, like a Go slice, may be nil: one never set (or set
// from null) encodes as null; one decoded from a list, even an empty one,
// or given elements encodes as that list.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), nil_(false) {}
  List(std::vector<T> items) : std::vector<T>(std::move(items)), nil_(false) {}  // NOLINT: implicit on purpose

  bool nil() const { return nil_ && this->empty(); }
  void set_nil(bool nil) { nil_ = nil; }

 private:
  bool nil_ = true;
};

// Calls fn(field, member reference) for every field of `rec`, in declaration order.
template <Record T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::Fields());
}

template <Record T, class Fn>
void ForEachField(const T& rec, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::Fields());
}

}  // namespace dravik::service::json
