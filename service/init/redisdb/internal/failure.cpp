/*
 * Builds the client's Failure errors and reads them back: KindOf recovers the kind only from an
 * Error made by MakeFailure, and both IsRetryable and AsRedirect branch on it first, so an error
 * made elsewhere, such as a context's, is never retried or followed. Server replies are told apart
 * only by the start of their text.
 */
#include "service/init/redisdb/internal/failure.h"

#include <charconv>
#include <string_view>

namespace dravik::service::redisdb::internal {
namespace {

constexpr std::string_view kClosed = "redis: client is closed";

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Error MakeFailure(FailureKind kind, std::string text) {
  return Error(std::make_shared<Failure>(kind, std::move(text)));
}

Error ClosedError() { return MakeFailure(FailureKind::kClosed, std::string(kClosed)); }

std::optional<FailureKind> KindOf(const Error& err) {
  if (const auto* f = err.As<Failure>()) return f->kind();
  return std::nullopt;
}

bool IsRetryable(const Error& err) {
  const auto kind = KindOf(err);
  if (!kind) return false;
  switch (*kind) {
    case FailureKind::kDial:
    case FailureKind::kIO:
    case FailureKind::kTimeout: return true;
    case FailureKind::kServer: {
      const std::string text = err.Text();
      // The trailing space is part of each prefix, so a bare "LOADING" or a longer word beginning
      // with those letters is not retryable.
      return HasPrefix(text, "LOADING ") || HasPrefix(text, "TRYAGAIN ") || HasPrefix(text, "CLUSTERDOWN ");
    }
    default: return false;
  }
}

std::optional<Redirect> AsRedirect(const Error& err) {
  if (KindOf(err) != FailureKind::kServer) return std::nullopt;
  const std::string text = err.Text();
  Redirect r;
  std::string_view rest;
  if (HasPrefix(text, "MOVED ")) {
    rest = std::string_view(text).substr(6);
  } else if (HasPrefix(text, "ASK ")) {
    r.ask = true;
    rest = std::string_view(text).substr(4);
  } else {
    return std::nullopt;
  }
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // The slot must fill exactly the text before the first space: "MOVED 12x h:1" fails the end
  // check, and a number too large for int fails ec.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, r.slot);
  if (ec != std::errc() || end != rest.data() + space) return std::nullopt;
  r.addr = std::string(rest.substr(space + 1));
  if (r.addr.empty()) return std::nullopt;
  return r;
}

}  // namespace dravik::service::redisdb::internal
