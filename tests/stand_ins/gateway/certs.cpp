/*
 * Creates a throwaway CA and a server certificate signed by it by running openssl through the
 * shell in a fresh directory, then reads the server certificate and key back into a TlsIdentity.
 * The directory lasts as long as any copy of the returned TestCertificates, because a shared_ptr
 * with a deleter that removes it travels inside each copy.
 */
#include "tests/stand_ins/gateway/certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/stand_ins/gateway/serve.h"

namespace dravik::stand_ins::gateway {

Result<TestCertificates> MakeTestCertificates(const std::string& parent) {
  std::string templ = parent + "/certs-XXXXXX";
  // mkdtemp overwrites the six X's in place, so on success templ holds the path of the new
  // directory.
  if (!mkdtemp(templ.data())) return service::errors::Errorf("cannot make a directory under %s", parent);
  TestCertificates c;
  c.dir = templ;
  // shared_ptr calls its deleter even for a null pointer, so this deletes the directory when the
  // last copy goes; the path is captured by value. From here on, any error return drops `c` and
  // with it the directory.
  c.remove_dir = std::shared_ptr<void>(nullptr, [dir = c.dir](void*) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  c.ca_path = c.dir + "/ca.pem";
  c.server_cert_path = c.dir + "/server.pem";
  c.server_key_path = c.dir + "/server.key";
  {
    std::ofstream ext(c.dir + "/server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // EC keys: quick to make. One day of validity is plenty for a test run.
  const std::string d = "'" + c.dir + "'";
  // The directory is wrapped in single quotes in `d`, so a path with spaces still reaches cd and
  // the redirect as one word.
  const std::string script =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=dravik-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout server.key -out server.csr"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
      " -extfile server.ext -out server.pem";
  // Everything the three commands print goes to openssl.log in the directory rather than to the
  // test's output.
  const std::string command = "(" + script + ") >" + d + "/openssl.log 2>&1";
  if (std::system(command.c_str()) != 0) return service::errors::Errorf("openssl failed; see %s/openssl.log", c.dir);
  auto cert = ReadFile(c.server_cert_path);
  auto key = ReadFile(c.server_key_path);
  if (!cert || !key) return service::errors::Errorf("cannot read the certificates in %s", c.dir);
  c.identity = TlsIdentity{*cert, *key};
  return c;
}

}  // namespace dravik::stand_ins::gateway
