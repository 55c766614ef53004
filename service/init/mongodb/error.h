// The store's errors as this package returns them: ErrNoDocuments() (the
// sentinel of a read that matched nothing) and StoreError (a driver failure
// with the driver's domain and code). Immutable; safe on any thread.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dravik::service::mongodb {

inline constexpr std::string_view kNoDocuments = "mongo: no documents in result";
inline constexpr std::string_view kClientDisconnected = "client is disconnected";

// Returned by FindByID when no record matches; compare with err.Is(ErrNoDocuments()).
// Made on first use; every call gives the same error.
const Error& ErrNoDocuments();

// A failure that the driver reported. The text is the driver's message;
// domain and code are libmongoc's (error API version 2: server errors carry
// the server's code, e.g. 11000 for a duplicate key).
class StoreError : public errors::ErrorImpl {
 public:
  StoreError(uint32_t domain, uint32_t code, std::string message)
      : domain_(domain), code_(code), message_(std::move(message)) {}

  std::string Text() const override { return message_; }
  uint32_t domain() const { return domain_; }
  uint32_t code() const { return code_; }

 private:
  uint32_t domain_;
  uint32_t code_;
  std::string message_;
};

// The one place where a driver error becomes ours.
Error FromBsonError(const bson_error_t& e);

}  // namespace dravik::service::mongodb
