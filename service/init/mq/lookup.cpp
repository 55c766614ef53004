/*
 * Resolves a broker host into getaddrinfo's list for a TCP stream, or returns one error text that
 * names the host and the resolver's reason.
 */
#include "service/init/mq/internal/lookup.h"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace dravik::service::mq::internal {
namespace {

constexpr std::string_view kLookupFailed = "dial tcp: lookup %s: %s";

}  // namespace

Result<Addresses> LookUp(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service-name lookup takes place.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Saved at once, before later calls can overwrite errno.
  const int system_error = errno;
  if (e == 0) return Addresses(found);
  // EAI_SYSTEM says only "System error": errno has the reason.
  return errors::Errorf(kLookupFailed, host,
                        e == EAI_SYSTEM ? errors::ErrnoText(system_error) : std::string(::gai_strerror(e)));
}

}  // namespace dravik::service::mq::internal
