// Test certificates made at test time with openssl: a CA and a server certificate it signs
// for "localhost" and 127.0.0.1, in a fresh directory per call that the last copy of the
// result removes. Keys are never committed. Safe from any thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/stand_ins/gateway/certs.h is for tests only: link dravik_gateway_stand_in"
#endif

#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "tests/stand_ins/gateway/gateway.h"

namespace dravik::stand_ins::gateway {

struct TestCertificates {
  std::string dir;      // holds ca.pem, server.pem, server.key
  std::string ca_path;  // the CA certificate, for clients
  std::string server_cert_path;
  std::string server_key_path;
  TlsIdentity identity;              // the server's certificate and key, read back
  std::shared_ptr<void> remove_dir;  // the last copy to go removes `dir`
};

// Writes the set into a new directory under `parent` (e.g. a test's temp dir).
Result<TestCertificates> MakeTestCertificates(const std::string& parent);

}  // namespace dravik::stand_ins::gateway
