/*
 * Runs an HTTP proxy on each connection a RawServer accepts. Serve reads requests one at a time
 * and, when credentials are set, checks their Basic Proxy-Authorization. A CONNECT opens a tunnel
 * to the origin, and an absolute-form request is rewritten to origin form and forwarded; both then
 * relay bytes with Pipe until a side closes. Track and Untrack keep the set of client sockets
 * being served under mu_, so the destructor can mark stopping_, shut those sockets down to end
 * blocked reads and pipes, and then destroy the server to join its threads.
 */
#include "tests/mocks/http/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace dravik::service::http::testing {
namespace {

std::string Base64(std::string_view text) {
  // Each 3 input bytes become 4 characters, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes; 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned count excludes the NUL, so the resize drops it; "user:pw" (7 bytes) encodes to 12
  // characters.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The value of the field `name` (letter case ignored) in a request head; none: empty.
std::string_view Field(std::string_view head, std::string_view name) {
  // The scan begins past the first CRLF, so the request line is never taken as a field.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const size_t start = at + 2, end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    // The name must be followed directly by the colon, so "Proxy-Authorization :" does not match;
    // the size check keeps line[name.size()] in range.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Only leading spaces are trimmed; the view points into `head`.
      return value;
    }
    // When no CRLF follows, end is npos and the loop ends.
    at = end;
  }
  return {};
}

// A connection to 127.0.0.1:PORT for "127.0.0.1:PORT"; -1 for any other address: the tests'
// proxy dials no other host.
int Dial(std::string_view host_port) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!host_port.starts_with(kLoopback)) return -1;
  int port = 0;
  const std::string_view digits = host_port.substr(kLoopback.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ptr != digits.data() + digits.size() ||
      port <= 0 || port > 65535)
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The socket is aimed at the loopback constant, not at parsed host text, which only the prefix
  // check covers.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes (or is shut down).
void Pipe(int client, int origin) {
  pollfd fds[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    // No timeout: this blocks until one side is readable or hung up; a shutdown from the
    // destructor makes the client readable with recv returning 0.
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // A close or error on either side, or a failed write to the other, ends the relay in both
      // directions; the caller closes origin.
      if (n <= 0 || !RawServer::Write(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// `request` (head and body) in origin form toward the server: the request target without the
// scheme and authority, no proxy fields, and "Connection: close".
std::string OriginForm(std::string_view request, std::string_view path) {
  const size_t line_end = request.find("\r\n"), head_end = request.find("\r\n\r\n");
  const std::string_view line = request.substr(0, line_end);
  std::string out(line.substr(0, line.find(' ') + 1));
  out.append(path).append(line.substr(line.rfind(' '))).append("\r\n");
  // Walks the fields after the request line; the last field's CRLF sits at head_end, so at reaches
  // head_end + 2 and the loop stops.
  for (size_t at = line_end + 2; at < head_end + 2;) {
    const size_t end = request.find("\r\n", at);
    const std::string_view field = request.substr(at, end - at);
    at = end + 2;
    bool drop = false;
    // Matches names case-insensitively, colon included, so only these exact names are dropped; the
    // client's Connection is replaced by the one appended below.
    for (std::string_view name : {"Proxy-Authorization:", "Proxy-Connection:", "Connection:"})
      drop = drop || ::strncasecmp(field.data(), name.data(), name.size()) == 0;
    if (!drop) out.append(field).append("\r\n");
  }
  // Connection: close makes the server close after its reply, which is what ends Pipe for a
  // forwarded request; the body is copied unchanged.
  out.append("Connection: close\r\n\r\n").append(request.substr(head_end + 4));
  return out;
}

}  // namespace

// server_ is the last member, so options_, mu_ and open_ exist before the first connection reaches
// Serve.
ConnectProxy::ConnectProxy(ConnectProxyOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<RawServer>([this](RawServer& s, int fd) { Serve(s, fd); })) {}

ConnectProxy::~ConnectProxy() {
  {
    sync::MutexLock lock(mu_);
    // Set under the same lock as the shutdowns, so a handler that reaches Track later returns at
    // once instead of adding a socket nobody would shut down.
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // ends the reads and pipes that wait on them
  }
  server_.reset();  // joins the threads
}

std::string ConnectProxy::Url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
}

bool ConnectProxy::Track(int fd) {
  sync::MutexLock lock(mu_);
  if (stopping_) return false;
  open_.insert(fd);
  return true;
}

void ConnectProxy::Untrack(int fd) {
  sync::MutexLock lock(mu_);
  open_.erase(fd);
}

void ConnectProxy::Serve(RawServer& s, int fd) {
  // Refused while stopping: Serve reads nothing, and RawServer closes fd.
  if (!Track(fd)) return;
  const std::string version = options_.http10 ? "HTTP/1.0" : "HTTP/1.1";
  // With no credentials, expected stays empty and the check below is skipped.
  const std::string expected = options_.credentials.empty() ? std::string() : "Basic " + Base64(options_.credentials);
  // Bytes read past one request stay here for the next ReadRequest, or after a CONNECT are written
  // to the origin before the relay starts.
  std::string pending;
  for (;;) {
    const std::string request = s.ReadRequest(fd, pending);
    if (request.empty()) break;
    // The whole value must equal "Basic <base64>", so a lower-case scheme or trailing spaces get a
    // 407.
    if (!expected.empty() && Field(request, "Proxy-Authorization") != expected) {
      ++refused_;
      constexpr std::string_view kBody = "proxy credentials required";
      RawServer::Write(fd, version +
                               " 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n" +
                               (options_.close_after_407 ? "Connection: close\r\n" : "") +
                               "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody));
      if (options_.close_after_407) break;
      // Without close_after_407 the connection stays open for a retry carrying credentials.
      continue;
    }
    const std::string_view line = std::string_view(request).substr(0, request.find("\r\n"));
    const size_t target_at = line.find(' ') + 1;
    const std::string_view method = line.substr(0, target_at - 1);
    const std::string_view target = line.substr(target_at, line.rfind(' ') - target_at);
    if (method == "CONNECT") {
      const int origin = Dial(target);
      if (origin < 0) {
        RawServer::Write(fd, version + " 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      ++tunnels_;
      std::string reply = version + " 200 Connection established\r\n";
      for (const auto& extra : options_.connect_lines) reply.append(extra).append("\r\n");
      // The extra lines are followed by an empty line; client bytes that arrived with the CONNECT
      // head, such as an early TLS hello, reach the origin first.
      if (RawServer::Write(fd, reply + "\r\n") && RawServer::Write(origin, pending)) Pipe(fd, origin);
      ::close(origin);
      break;
    }
    // A plain-http request names its server: "GET http://127.0.0.1:PORT/path HTTP/1.1".
    constexpr std::string_view kScheme = "http://";
    const std::string_view authority = target.starts_with(kScheme) ? target.substr(kScheme.size()) : "";
    const size_t slash = authority.find('/');
    const int origin = Dial(authority.substr(0, slash));
    if (origin < 0) {
      RawServer::Write(fd, version + " 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      break;
    }
    ++forwarded_;
    if (RawServer::Write(origin, OriginForm(request, slash == std::string_view::npos ? "/" : authority.substr(slash))))
      Pipe(fd, origin);  // the server closes after its reply
    ::close(origin);
    // A forwarded request ends the connection: the proxy handles one per client connection.
    break;
  }
  // Untracked before RawServer closes fd, so the destructor never shuts down a number the system
  // may already have reused.
  Untrack(fd);
}

}  // namespace dravik::service::http::testing
