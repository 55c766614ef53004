#include "tests/mocks/http/raw_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace dravik::service::http::testing {

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address has port 0, so the kernel picks a free port that getsockname reads back; a
  // failed bind or listen aborts the test process.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0) std::abort();
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      // Fails once the destructor shuts down and closes the listener, which ends this thread.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, fd] {
        script_(*this, fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // The accept thread is joined first, so no new handler is added while they are joined.
  accept_.join();
  std::lock_guard lock(mu_);
  for (auto& t : handlers_) t.join();
}

std::string RawServer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string RawServer::ReadRequest(int fd, std::string& pending) {
  for (;;) {
    // With pending "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcX", the request is end+4+3
    // bytes and "X" stays for the next call.
    if (const size_t end = pending.find("\r\n\r\n"); end != std::string::npos) {
      size_t length = 0;
      // Only the exact spelling "Content-Length: " inside the head counts; at + 16 skips it, and
      // stoul stops at the CRLF.
      if (const size_t at = pending.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= end + 4 + length) {
        std::string request = pending.substr(0, end + 4 + length);
        pending.erase(0, request.size());
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        return request;
      }
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close or error returns empty even when a partial request remains in pending.
    if (n <= 0) return {};
    pending.append(buf, static_cast<size_t>(n));
  }
}

bool RawServer::Write(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE; short sends
    // loop over the rest.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RawServer::Script Replies(std::string reply) {
  return [reply = std::move(reply)](RawServer& s, int fd) {
    std::string pending;
    while (!s.ReadRequest(fd, pending).empty()) RawServer::Write(fd, reply);
  };
}

RawServer::Script OneReply(std::string reply) {
  return [reply = std::move(reply)](RawServer& s, int fd) {
    std::string pending;
    if (!s.ReadRequest(fd, pending).empty()) RawServer::Write(fd, reply);
  };
}

RawServer::Script Streams(std::string head, std::string piece, size_t total, std::chrono::milliseconds gap) {
  return [head = std::move(head), piece = std::move(piece), total, gap](RawServer& s, int fd) {
    std::string pending;
    if (s.ReadRequest(fd, pending).empty() || !RawServer::Write(fd, head)) return;
    // With total 0 this loops until a write fails; otherwise whole pieces go out until at least
    // total bytes are sent, so a 10-byte piece with total 25 is sent three times.
    for (size_t sent = 0; total == 0 || sent < total; sent += piece.size()) {
      if (!RawServer::Write(fd, piece)) return;
      std::this_thread::sleep_for(gap);
    }
  };
}

std::pair<std::string, std::string> MakeCertificate(const std::string& dir, const std::string& name, const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Value 2 means X.509 v3, which the subject-alternative-name extension needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour back to a day ahead, so small clock differences do not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Issuer equals subject and the certificate is signed with its own key, so trusting this one
  // file is enough.
  X509_set_issuer_name(x, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  const std::string cert = dir + "/" + name + ".crt", keyfile = dir + "/" + name + ".key";
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyfile.c_str(), "w");
  // The key is written without a cipher, so the server loads it without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, keyfile};
}

CertificateDir::CertificateDir() {
  char dir[] = "/tmp/dravik-certs-XXXXXX";
  // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(dir) != nullptr) path_ = dir;
}

CertificateDir::~CertificateDir() {
  // SSL_CERT_FILE is cleared only after Trust set it.
  if (trusted_) ::unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): see the class comment
  if (!path_.empty()) std::filesystem::remove_all(path_);
}

std::pair<std::string, std::string> CertificateDir::Make(const std::string& name) const {
  return MakeCertificate(path_, name, "IP:127.0.0.1");
}

void CertificateDir::Trust(const std::pair<std::string, std::string>& certificate) {
  ::setenv("SSL_CERT_FILE", certificate.first.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see the class comment
  trusted_ = true;
}

TlsServer::TlsServer(const std::pair<std::string, std::string>& cert, const std::string& path, std::string body,
                     std::string content_type, int status)
    : https_(std::make_unique<httplib::SSLServer>(cert.first.c_str(), cert.second.c_str())) {
  const auto answer = [body = std::move(body), content_type = std::move(content_type), status](const httplib::Request&,
                                                                                               httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  };
  https_->Get(path, answer);
  https_->Post(path, answer);
  port_ = https_->bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks on its own thread; the constructor then waits for is_running, so a
  // request sent right after construction finds the server accepting.
  thread_ = std::thread([this] { https_->listen_after_bind(); });
  while (!https_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  // stop makes listen_after_bind return, which lets the join finish.
  https_->stop();
  thread_.join();
}

std::string TlsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace dravik::service::http::testing
