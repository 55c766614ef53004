// LookUp: the addresses of a broker's host, as the system's resolver gives them, with an
// error that names the host and the resolver's reason when there are none. Stateless; any
// thread may call it.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "service/errors/errors.h"

namespace dravik::service::mq::internal {

struct FreeAddresses {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
// getaddrinfo's list, freed with it.
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;

// `host`'s addresses for a TCP connection to `port`, in getaddrinfo's order; when it has
// none, "dial tcp: lookup <host>: <getaddrinfo's text>" (such as "Name or service not
// known"). A numeric address is taken as it is, without a lookup.
Result<Addresses> LookUp(const std::string& host, int64_t port);

}  // namespace dravik::service::mq::internal
