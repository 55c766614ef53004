// Error values: an Error is an immutable, cheaply copied handle to an error
// record (a message, an error that records the call stack where it was made,
// a wrapped error, or a ResponseError). Result<T> carries a value or an Error.
// Everything here is safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "service/util/sprintf/sprintf.h"

namespace dravik::service::errors {

// The program counters of a call stack, innermost first.
class Stack {
 public:
  // Records the caller's stack; `skip` leaves out that many innermost frames.
  static Stack Capture(int skip = 0);
  // Appends, per frame, a line feed, the function, a line feed, a tab and file:line.
  void Append(std::string& out) const;

 private:
  std::vector<uintptr_t> pcs_;
};

// The record behind an Error. Subclasses carry what their kind needs.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // The "%+v" form: the text, followed by any recorded stack.
  virtual void Verbose(std::string& out) const { out += Text(); }
  // The error this one wraps, if any.
  virtual const class Error* Cause() const { return nullptr; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  std::string Text() const { return impl_->Text(); }
  // The "%+v" form.
  std::string Verbose() const;
  // True when this error, or an error it wraps, is `target` itself.
  bool Is(const Error& target) const;
  const Error* Cause() const { return impl_->Cause(); }
  // The record as a T, or null when it is of another kind.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(impl_.get());
  }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// printf verbs: %s and %v print the text, %+v the text and the stack.
void GoFormat(Printer& p, const Error& e);

// An error with the message `text` and the call stack of the caller.
Error New(std::string_view text);
// `err` held together with the call stack of the caller.
Error WithStack(const Error& err);
// None for none.
inline std::optional<Error> WithStack(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return WithStack(*err);
}
// A plain error whose text is the formatted message (no stack).
Error Plain(std::string text);
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Plain(Sprintf(format, args...));
}
// An error with its own text that wraps `cause` (Is sees through it).
Error Wrap(const Error& cause, std::string text);

// Error texts that leave the process (a job's fail message, an error log
// line) are cut above this size: the gateway refuses a message above 4 MiB,
// so an uncut text would keep its job from ever failing, and no reader needs
// megabytes of one line.
inline constexpr size_t kMaxTextSize = size_t{64} << 10;

// The system's text of the errno value `errnum`, the same as std::strerror
// gives, made in a buffer of the caller's (strerror's own is shared between
// threads).
std::string ErrnoText(int errnum);

// A value or the error that kept it from being made.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  // Implicit on purpose: a function returns its error or its base result as it is.
  Result(Error e) : Base(tl::unexpect, std::move(e)) {}
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// The error of a failed Result, for returning it from a Result of another type.
template <class T>
Error Err(const Result<T>& r) {
  return r.error();
}

}  // namespace dravik::service::errors

namespace dravik::service {
using errors::Error;
using errors::Result;
}  // namespace dravik::service
