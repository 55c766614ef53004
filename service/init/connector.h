// What every connector constructor returns: the client, the clean-up action
// that releases it, and the error. A failed constructor may still return its
// clean-up action (so that the caller can release what was half built).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "service/errors/errors.h"

namespace dravik::service::init {

// Releases a connection; logs its own failures and never throws.
using Cleanup = std::function<void()>;

template <class T>
struct Opened {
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

}  // namespace dravik::service::init
