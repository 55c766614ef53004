/*
 * Implements the error kinds behind Error and the stack capture they use. A stack is stored as raw
 * program counters when an error is made, and it is resolved to function, file and line through
 * libbacktrace only when the verbose form is requested. New and WithStack capture a stack, while
 * Plain and Wrap do not. Is walks the Cause chain comparing record pointers, so copies of one
 * Error match but two errors with equal text do not.
 */
#include "service/errors/errors.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dravik::service::errors {
namespace {

// Frames kept per stack, as a Go stack trace of this kind keeps.
constexpr int kMaxFrames = 32;

// One libbacktrace state serves the whole process. It is made on first use and never freed, and
// threaded=1 lets several threads use it at once.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

// Returns the demangled name, or the name unchanged when it is not a mangled C++ name, or "?" when
// no name is known. The buffer from __cxa_demangle is released with free.
std::string Demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// Carries the output and whether backtrace_pcinfo reported any named frame; when it reported none,
// Append falls back to the symbol table.
struct FrameSink {
  std::string* out;
  bool any = false;
};

void AppendFrame(std::string& out, const std::string& function, const char* file, int line) {
  out += '\n';
  out += function;
  out += "\n\t";
  out += file ? file : "?";
  out += ':';
  out += std::to_string(line);
}

}  // namespace

Stack Stack::Capture(int skip) {
  Stack s;
  s.pcs_.reserve(kMaxFrames);
  // skip + 1 leaves out Capture's own frame as well. The callback returns 1 to stop once
  // kMaxFrames counters are held, so a deeper stack is cut at 32 frames. libbacktrace errors are
  // ignored and leave a shorter stack.
  backtrace_simple(
      State(), skip + 1,
      [](void* data, uintptr_t pc) -> int {
        auto* pcs = static_cast<std::vector<uintptr_t>*>(data);
        pcs->push_back(pc);
        return pcs->size() >= kMaxFrames ? 1 : 0;
      },
      [](void*, const char*, int) {}, &s.pcs_);
  return s;
}

void Stack::Append(std::string& out) const {
  for (uintptr_t pc : pcs_) {
    FrameSink sink{&out};
    backtrace_pcinfo(
        State(), pc,
        [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
          auto* frames = static_cast<FrameSink*>(data);
          // One counter can call back several times, once for each inlined function. A call with
          // no function name adds nothing and leaves the symbol-table fallback open.
          if (function == nullptr) return 0;
          frames->any = true;
          AppendFrame(*frames->out, Demangle(function), file, line);
          return 0;
        },
        [](void*, const char*, int) {}, &sink);
    if (!sink.any) {
      // No line table for this frame: fall back to the symbol table.
      backtrace_syminfo(
          State(), pc,
          [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
            auto* frames = static_cast<FrameSink*>(data);
            AppendFrame(*frames->out, Demangle(symname), nullptr, 0);
          },
          [](void* data, const char*, int) { AppendFrame(*static_cast<FrameSink*>(data)->out, "?", nullptr, 0); },
          &sink);
    }
  }
}

namespace {

class PlainError final : public ErrorImpl {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class StackError final : public ErrorImpl {
 public:
  StackError(std::string text, Stack stack) : text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_; }
  void Verbose(std::string& out) const override {
    out += text_;
    stack_.Append(out);
  }

 private:
  std::string text_;
  Stack stack_;
};

class WithStackError final : public ErrorImpl {
 public:
  WithStackError(Error cause, Stack stack) : cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Text() const override { return cause_.Text(); }
  void Verbose(std::string& out) const override {
    out += cause_.Verbose();
    stack_.Append(out);
  }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  Stack stack_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string text_;
};

}  // namespace

std::string Error::Verbose() const {
  std::string out;
  impl_->Verbose(out);
  return out;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause())
    if (e->impl_ == target.impl_) return true;
  return false;
}

void GoFormat(Printer& p, const Error& e) {
  switch (p.spec().verb) {
    // %v and %+v go through Pad with the plain or verbose form. Every other verb prints the plain
    // text.
    case 'v': p.Pad(p.spec().plus_v ? e.Verbose() : e.Text()); return;
    default: p.String(e.Text());
  }
}

// Capture(1) leaves New's own frame out, so the first frame shown is New's caller.
Error New(std::string_view text) { return Error(std::make_shared<StackError>(std::string(text), Stack::Capture(1))); }

Error WithStack(const Error& err) { return Error(std::make_shared<WithStackError>(err, Stack::Capture(1))); }

Error Plain(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error Wrap(const Error& cause, std::string text) { return Error(std::make_shared<WrapError>(cause, std::move(text))); }

namespace {

// strerror_r's GNU form (glibc) returns the text, in `buf` or a static one;
// the POSIX form returns a status and writes into `buf`.
[[maybe_unused]] const char* ErrnoResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* ErrnoResult(int, const char* buf) { return buf; }

}  // namespace

std::string ErrnoText(int errnum) {
  // glibc's longest text is well below this, "Unknown error -2147483648" included.
  char buf[256] = {};
  // Overload resolution on strerror_r's return type picks, at compile time, whether the text is
  // the returned pointer or buf.
  return ErrnoResult(strerror_r(errnum, buf, sizeof buf), buf);
}

}  // namespace dravik::service::errors
