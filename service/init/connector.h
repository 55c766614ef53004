// What every connector constructor returns: the client, the clean-up action
// that releases it, and the error. A constructor whose connection opened but
// whose ping failed still returns its clean-up action, for a caller that
// would release what was half built; the service's own start-up does not run
// it (it pushes only what opened, and the process then ends). Also the stack
// that start-up keeps of what it has opened. One thread at a time.
#pragma once

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace dravik::service::init {

// Releases a connection; logs its own failures and never throws.
using Cleanup = std::function<void()>;

template <class T>
struct [[nodiscard]] Opened {
  T client{};                  // empty on failure
  Cleanup cleanup;             // may be set even on failure
  std::optional<Error> error;  // set on failure
};

// Runs the clean-up actions newest first; each runs whatever the others did.
inline Cleanup Chain(std::vector<Cleanup> newest_first) {
  return [actions = std::move(newest_first)] {
    for (const auto& a : actions)
      if (a) a();
  };
}

// The clean-up actions of what has been opened so far, for a start-up that
// opens one connection after another: each is pushed once its connection is
// open; if the stack is destroyed before Release (a later step failed), they
// run newest first.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { Release()(); }

  void Push(Cleanup action) {
    if (action) actions_.push_back(std::move(action));
  }
  // All actions as one, newest first; the stack is empty afterwards.
  [[nodiscard]] Cleanup Release() {
    std::vector<Cleanup> newest_first(std::make_move_iterator(actions_.rbegin()),
                                      std::make_move_iterator(actions_.rend()));
    actions_.clear();
    return Chain(std::move(newest_first));
  }

 private:
  std::vector<Cleanup> actions_;  // oldest first
};

// The common end of a connector whose client has Close() and Ping(ctx): the
// clean-up closes it (logging `close_error` with the cause's text when that
// fails), and a failed ping gives no client but the clean-up, with
// `ping_error` formatted with the cause.
template <class Interface, class Impl>
Opened<std::shared_ptr<Interface>> CloseAndPing(std::shared_ptr<Impl> client, std::string_view close_error,
                                                std::string_view ping_error) {
  Cleanup cleanup = [client, close_error] {
    if (auto r = client->Close(); !r) logger::Errorf(close_error, r.error().Text());
  };
  if (auto r = client->Ping(Context::Background()); !r)
    return {.client = nullptr,
            .cleanup = std::move(cleanup),
            .error = errors::Wrap(r.error(), Sprintf(ping_error, r.error()))};
  return {.client = std::move(client), .cleanup = std::move(cleanup), .error = std::nullopt};
}

}  // namespace dravik::service::init
