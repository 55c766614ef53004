// Context: the deadline, cancellation and request values that travel with one
// call chain (a job's handling, a start-up step). A Context is immutable and
// cheap to copy; derived contexts share their parent. Safe for use by any
// number of threads at once.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "service/errors/errors.h"

namespace dravik::service {

// The errors of a context that is done, as callers see them. Made on first
// use; every call gives the same error, for err.Is(ErrCanceled()).
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrCanceled();          // "context canceled"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  // A key is either private to a package (the address of one of its objects)
  // or a text shared by name.
  using Key = std::variant<const void*, std::string>;

  // The empty context: no deadline, never canceled, no values.
  static Context Background();

  // A child that ends at `deadline` (or at the parent's, whichever is earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that ends when the returned action runs (or when the parent ends).
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that carries `value` under `key`.
  Context WithValue(Key key, std::any value) const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Why the context is done (ErrDeadlineExceeded(), ErrCanceled()), or nothing.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The value nearest to this context under `key`, or null.
  const std::any* Value(const Key& key) const;

  template <class T>
  const T* ValueAs(const Key& key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace dravik::service
