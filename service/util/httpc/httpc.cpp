/*
 * Sends one HTTP/1.1 request per Client::Do call and reads the reply, either over a plain
 * non-blocking socket or over an OpenSSL session on that socket. Do checks the method, URL and
 * fields, builds the whole request as one string, and rewrites the address to dial through the
 * connect-to rules. It then takes a pooled Conn with the same key, or dials a new one and runs the
 * handshake. Exchange writes the string, parses heads until a final status, and reads the body by
 * its framing; every wait is a poll bounded by the request's deadline. Connections whose reply was
 * framed and not closed go back to an idle list shared under a mutex.
 */
#include "service/util/httpc/httpc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace dravik::service::httpc {
namespace {

// Reported for a deadline reached at any point before the body: while dialing, during the
// handshake, while writing the request or while reading the head.
constexpr std::string_view kAwaitingHeaders = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
// Reported for a deadline reached after the head has been parsed, while body bytes are still
// awaited.
constexpr std::string_view kReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
// If no blank line has been found once more than 10 << 20 = 10,485,760 bytes are buffered, the
// exchange ends with an error.
constexpr size_t kMaxHeaderBytes = 10 << 20;

// Lowers ASCII only; bytes outside A–Z, including UTF-8 bytes, pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII letter case ignored; no copies, as it runs over every field of every reply.
bool EqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// strerror's text continues a sentence: "connection refused".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Brackets any host that holds a colon, so an IPv6 literal stays apart from its port: "::1" and
// "80" give "[::1]:80".
std::string JoinHostPort(const std::string& host, std::string_view port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(port);
  return host + ":" + std::string(port);
}

// Accepts only all-digit text from 1 to 65535. "0", "65536", "-1", "+80", "8x" and "" are refused,
// because end must reach the end of p and n must lie in range.
bool ValidPort(std::string_view p) {
  int n = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return !p.empty() && ec == std::errc() && end == p.data() + p.size() && n > 0 && n < 65536;
}

// "host:port" or "[v6]:port" at the front of `s`, each part possibly empty;
// `s` keeps what follows the port's colon when `more`.
bool TakeHostPort(std::string_view& s, std::string& host, std::string& port, bool more) {
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    // A bracket that is never closed fails the whole rule.
    if (close == std::string_view::npos) return false;
    host = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
  } else {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(s.substr(0, colon));
    // The colon is kept in s, so the shared check below sees it for both host forms.
    s.remove_prefix(colon);
  }
  if (!s.starts_with(':')) return false;
  s.remove_prefix(1);
  const size_t colon = more ? s.find(':') : std::string_view::npos;
  if (more && colon == std::string_view::npos) return false;
  port = std::string(s.substr(0, colon));
  s.remove_prefix(more ? colon + 1 : s.size());
  // An empty port passes here. "a:1:b" fails on its second call, because "b" holds no colon.
  return port.empty() || ValidPort(port);
}

// One parsed connect-to rule: host and port are matched, and to_host and to_port are dialed. Do
// treats an empty part as "any" on the match side and as "keep the URL's" on the target side.
struct Rule {
  std::string host, port, to_host, to_port;
};

struct Target {
  bool tls = false;
  std::string host;       // without brackets: SNI and certificate checks
  std::string port;
  std::string authority;  // the "Host" header
  std::string path;       // path and query
};

// Splits an absolute http or https URL. The scheme is matched without regard to case, the
// authority ends at the first '/', '?' or '#', and the fragment is dropped.
Result<Target> ParseURL(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return errors::Errorf("unsupported protocol scheme %q", "");
  const std::string scheme = Lower(std::string_view(url).substr(0, sep));
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return errors::Errorf("unsupported protocol scheme %q", scheme);
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  t.authority = std::string(rest.substr(0, end));
  // When the authority runs to the end of the URL, end is npos, so everything is consumed instead.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  rest = rest.substr(0, rest.find('#'));
  t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  if (t.authority.find('@') != std::string::npos) return errors::Plain("user info in URLs is not supported");
  // Spaces and control bytes are refused because they would break the request line or the Host
  // field where this text ends up.
  for (unsigned char c : t.authority)
    if (c <= ' ' || c == 0x7f) return errors::Errorf("invalid character in host name %q", t.authority);
  for (unsigned char c : t.path)
    if (c <= ' ' || c == 0x7f) return errors::Errorf("invalid character in URL path %q", t.path);

  std::string_view a = t.authority;
  // A bracketed IPv6 host keeps its brackets in authority, which becomes the Host field. It loses
  // them in host, which is what SNI, the certificate check and getaddrinfo receive.
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return errors::Errorf("missing ']' in host %q", t.authority);
    t.host = std::string(a.substr(1, close - 1));
    a.remove_prefix(close + 1);
    if (!a.empty() && !a.starts_with(':')) return errors::Errorf("invalid port %q after host", std::string(a));
  } else {
    const size_t colon = a.find(':');
    t.host = std::string(a.substr(0, colon));
    a.remove_prefix(colon == std::string_view::npos ? a.size() : colon);
  }
  if (t.host.empty()) return errors::Errorf("no Host in request URL");
  if (a.starts_with(':')) {
    t.port = std::string(a.substr(1));
    if (!ValidPort(t.port)) return errors::Errorf("invalid port %q after host", std::string(a));
  } else {
    t.port = t.tls ? "443" : "80";
  }
  return t;
}

// Checks an HTTP token: nonempty, printable ASCII, and none of the separator characters. Methods
// and field names go through it, so "GET /x" and "X A" fail on their space.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return false;
  return true;
}

// A field value may hold tabs and any byte from space upward except DEL. CR and LF are refused, so
// a value cannot start a new field line.
bool ValidValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  return true;
}

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a
// connection the peer has closed; this one sends with MSG_NOSIGNAL.
int BioWrite(BIO* b, const char* data, int n) {
  // The retry flags are cleared first, so OpenSSL never sees a stale retry left over from an
  // earlier call.
  BIO_clear_retry_flags(b);
  const ssize_t w = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  // A would-block or interrupted send becomes a retry, which SSL_get_error reports as a WANT code
  // that the caller answers with poll. Any other failure returns -1 as an error.
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(w);
}

// Reads with recv. A return of 0 is passed on as end of stream, and a would-block read becomes a
// retry that SSL_get_error reports as SSL_ERROR_WANT_READ.
int BioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

// Handles only the controls used here. BIO_set_fd stores the descriptor in the BIO's data pointer
// and marks the BIO initialised, and BIO_get_fd reads it back. The close flag in num is ignored,
// so the BIO never closes the descriptor; Conn does. Flush succeeds at once because nothing is
// buffered, and every other control answers 0.
long BioCtrl(BIO* b, int cmd, long num, void* ptr) {  // NOLINT(google-runtime-int): OpenSSL's types
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      (void)num;
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* SendBioMethod() {
  // The method is built once, on first use; the language guarantees a single initialisation even
  // when the first calls are concurrent. It is kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "dravik socket");
    BIO_meth_set_write(m, &BioWrite);
    BIO_meth_set_read(m, &BioRead);
    BIO_meth_set_ctrl(m, &BioCtrl);
    return m;
  }();
  return method;
}

// The client context of every TLS connection: the system's trust roots (or
// those SSL_CERT_FILE / SSL_CERT_DIR name), TLS 1.2 or later, and the
// server's certificate checked against its name.
SSL_CTX* TLSContext() {
  // The context is made once, on first TLS use, and shared by every Conn, so the default trust
  // paths are set up at that moment. If creation fails, the null context is kept, and every
  // Handshake reports the failure.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    // With SSL_VERIFY_PEER, a chain that does not verify fails the handshake; Handshake then reads
    // the reason from SSL_get_verify_result.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // A server that closes without close_notify has ended its reply: the
    // framing of the reply says whether it is whole.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return c;
  }();
  return ctx;
}

// Returns the text of the oldest error on OpenSSL's per-thread queue and then empties the queue.
// An empty queue reads as "handshake failed".
std::string OpenSSLText() {
  const unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int)
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// How long poll(2) may wait before `deadline`: -1 for none; 0 once it passed.
int PollMillis(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // The wait is rounded up, so 0.3 ms left waits 1 ms instead of reading as expired. The clamp
  // keeps a far deadline within int and a passed one at 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool Wait(int fd, short events, const std::optional<Clock::time_point>& deadline) {  // NOLINT(google-runtime-int)
  for (;;) {
    const int ms = PollMillis(deadline);
    // Once the deadline has passed, this returns false before polling, even if the socket is
    // ready.
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    // Any readiness counts, including POLLERR and POLLHUP; the I/O call that is retried next finds
    // out which one it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the socket's error
  }
}

// One TCP connection, optionally with a TLS session on top, plus its read buffer. buf_ from pos_
// onward holds bytes received and not yet consumed; Fill appends to it and Consume advances pos_.
// A Conn is held through a unique_ptr, either by the exchange using it or by the idle list.
class Conn {
 public:
  Conn(int fd, std::string key, std::string addr) : fd_(fd), key_(std::move(key)), addr_(std::move(addr)) {}
  // SSL_free also frees the BIO the session owns. The descriptor is then closed here, because the
  // BIO was told not to close it.
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& key() const { return key_; }
  // Set by GiveBack. TakeIdle drops the connection once the time since idle_since exceeds
  // idle_timeout.
  Clock::time_point idle_since;

  // Runs the client handshake on the connected socket, polling until the deadline. host is the
  // URL's host without brackets, not the connect-to address, so SNI and the certificate check name
  // the server that the URL names.
  Result<void> Handshake(const std::string& host, const std::optional<Clock::time_point>& deadline) {
    SSL_CTX* ctx = TLSContext();
    if (ctx == nullptr) return errors::Errorf("tls: %s", OpenSSLText());
    ssl_ = SSL_new(ctx);
    // The BIO is made only after SSL_new succeeded, and either failure reports OpenSSL's text.
    // ssl_ is freed by the destructor even when this returns early.
    BIO* bio = ssl_ != nullptr ? BIO_new(SendBioMethod()) : nullptr;
    if (bio == nullptr) return errors::Errorf("tls: %s", OpenSSLText());
    BIO_set_fd(bio, fd_, BIO_NOCLOSE);
    // One BIO serves both directions, and SSL_set_bio takes ownership of it.
    SSL_set_bio(ssl_, bio, bio);
    in6_addr ip{};
    // An IP literal, tried as IPv6 and then as IPv4, is matched against the certificate's IP
    // addresses and sends no SNI. A name is sent as SNI and checked against DNS names, with
    // wildcards allowed only as whole labels.
    const bool literal = ::inet_pton(AF_INET6, host.c_str(), &ip) == 1 || ::inet_pton(AF_INET, host.c_str(), &ip) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    for (;;) {
      // The error queue is emptied before each attempt, so OpenSSLText reports only this attempt's
      // error.
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) return {};
      const int err = SSL_get_error(ssl_, r);
      // The socket is non-blocking, so this waits for the direction OpenSSL asks for and then
      // calls SSL_connect again.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!Wait(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
          return errors::Plain(std::string(kAwaitingHeaders));
        continue;
      }
      // A failed chain check is reported first, with its reason, for example "tls: failed to
      // verify certificate: hostname mismatch".
      if (const long v = SSL_get_verify_result(ssl_); v != X509_V_OK)  // NOLINT(google-runtime-int)
        return errors::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v));
      // A system-call failure with errno set is reported by its errno text; anything else is
      // reported with the OpenSSL queue's text.
      if (err == SSL_ERROR_SYSCALL && errno != 0) return errors::Errorf("tls: %s", ErrnoText(errno));
      return errors::Errorf("tls: %s", OpenSSLText());
    }
  }

  // Writes all of data through SSL_write or through send with MSG_NOSIGNAL. It loops over partial
  // writes and polls whenever the socket would block. sent_ is set only after every byte has gone
  // out, and Do uses that to judge whether the server can have seen the whole request.
  Result<void> WriteAll(std::string_view data, const std::optional<Clock::time_point>& deadline) {
    while (!data.empty()) {
      ssize_t n;
      short want = POLLOUT;  // NOLINT(google-runtime-int)
      if (ssl_ != nullptr) {
        ERR_clear_error();
        // SSL_write takes an int length, so at most 1 << 30 bytes go out per call.
        const int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        n = r;
        if (r <= 0) {
          const int err = SSL_get_error(ssl_, r);
          // TLS may need to read before it can write; in that case the wait is for input.
          if (err == SSL_ERROR_WANT_READ) want = POLLIN;
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return IOError("write", errno, err);
        }
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IOError("write", errno, 0);
      }
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (!Wait(fd_, want, deadline)) {
        return errors::Plain(std::string(kAwaitingHeaders));
      }
    }
    sent_ = true;
    return {};
  }

  // Reads what has come into the buffer; 0 at the end of the stream, -1 at
  // the deadline.
  Result<ssize_t> Fill(const std::optional<Clock::time_point>& deadline) {
    // Compacts before reading. A fully consumed buffer is emptied. Otherwise, once more than 64
    // KiB has been consumed and that is over half the buffer, the consumed front is erased: a pos_
    // of 100 KiB in 150 KiB is erased, but the same pos_ in 250 KiB is kept.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (64 << 10) && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    constexpr size_t kChunk = 64 << 10;
    // The buffer grows by 64 KiB for the read and shrinks back to what actually arrived, so the
    // spare space never shows in Buffered.
    buf_.resize(old + kChunk);
    for (;;) {
      ssize_t n;
      short want = POLLIN;  // NOLINT(google-runtime-int)
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, buf_.data() + old, static_cast<int>(kChunk));
        n = r;
        if (r <= 0) {
          const int err = SSL_get_error(ssl_, r);
          // A close_notify and an end of stream without one both read as the end of the stream.
          if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
            n = 0;
          } else if (err == SSL_ERROR_WANT_WRITE) {
            want = POLLOUT;
            n = -1;
          } else if (err != SSL_ERROR_WANT_READ) {
            // Shrinking back leaves the buffered bytes exactly as they were before the failed
            // read.
            buf_.resize(old);
            return IOError("read", errno, err);
          } else {
            n = -1;
          }
        }
      } else {
        n = ::recv(fd_, buf_.data() + old, kChunk, 0);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          const int e = errno;
          buf_.resize(old);
          return IOError("read", e, 0);
        }
      }
      // got_ counts every byte since BeginExchange, so Received() == 0 means not one reply byte
      // came in.
      if (n >= 0) {
        buf_.resize(old + static_cast<size_t>(n));
        got_ += static_cast<size_t>(n);
        return n;
      }
      // At the deadline the buffer is restored and -1 is returned; each caller turns that into the
      // deadline message for its own phase.
      if (!Wait(fd_, want, deadline)) {
        buf_.resize(old);
        return -1;
      }
    }
  }

  // The view is invalidated by the next Fill, which may resize or erase buf_.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  // n must not exceed Buffered().size(); every caller takes at most what Buffered shows.
  void Consume(size_t n) { pos_ += n; }
  // Bytes received since the exchange began.
  size_t Received() const { return got_; }
  // Whether the whole request went out.
  bool Sent() const { return sent_; }
  // Only the per-exchange counters are reset; any bytes still buffered stay.
  void BeginExchange() {
    got_ = 0;
    sent_ = false;
  }

  // An idle connection the server has closed (or written to unasked) is of
  // no more use.
  bool StillOpen() {
    // Unconsumed bytes left from an earlier reply mean the stream is out of step with any new
    // request.
    if (pos_ != buf_.size()) return false;
    pollfd p{fd_, POLLIN, 0};
    // If a zero-timeout poll finds no input pending, the connection is still open.
    if (::poll(&p, 1, 0) == 0) return true;
    // On plain TCP, any input or hangup means the connection is finished.
    if (ssl_ == nullptr) return false;
    // TLS 1.3 servers may send session tickets after the handshake.
    char byte;
    ERR_clear_error();
    // Reading one byte lets OpenSSL process records that carry no application data. If that leaves
    // OpenSSL wanting more, only such records had arrived; if the read returns data or an error,
    // the connection is dropped.
    const int r = SSL_read(ssl_, &byte, 1);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
  }

 private:
  Error IOError(std::string_view op, int err, int ssl_err) {
    if (ssl_err == SSL_ERROR_SSL) return errors::Errorf("tls: %s", OpenSSLText());
    return errors::Errorf("%s tcp %s: %s", op, addr_, ErrnoText(err == 0 ? EIO : err));
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::string key_, addr_;
  std::string buf_;
  size_t pos_ = 0;
  size_t got_ = 0;
  bool sent_ = false;
};

Result<std::unique_ptr<Conn>> Dial(const std::string& host, const std::string& port, std::string key,
                                   const std::optional<Clock::time_point>& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_NONAME gets a fixed text, so a missing host reads "no such host".
    const std::string why = rc == EAI_NONAME ? "no such host" : Lower(::gai_strerror(rc));
    return errors::Errorf("dial tcp: lookup %s: %s", host, why);
  }
  // The address list is freed on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const std::string addr = JoinHostPort(host, port);
  // Each failed address overwrites this, so the final error reports the last failure.
  int last = ECONNREFUSED;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A deadline reached during a connect is final: the remaining addresses are not tried.
        if (!Wait(fd, POLLOUT, deadline)) {
          ::close(fd);
          return errors::Plain(std::string(kAwaitingHeaders));
        }
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR gives the outcome of the non-blocking connect.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      ::close(fd);
      last = err;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Conn>(fd, std::move(key), addr);
  }
  return errors::Errorf("dial tcp %s: connect: %s", addr, ErrnoText(last));
}

// One line of the reply's head, without its line end; none until it has
// come in whole.
std::optional<std::string_view> Line(std::string_view buffered, size_t& used) {
  const size_t lf = buffered.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  used = lf + 1;
  std::string_view line = buffered.substr(0, lf);
  // Lines may end in LF alone or in CRLF. used counts the LF, so the caller consumes it along with
  // the line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The end of a reply head (after its blank line) in `b`, looking from about
// `from` on; npos until it has come in.
size_t HeadEnd(std::string_view b, size_t from) {
  // The search backs up two bytes from from, because an end marker can straddle bytes already
  // scanned. If the old bytes end in "\r\n" and "\r\n" arrives next, the first LF sits one byte
  // before from.
  for (size_t i = b.find('\n', from > 2 ? from - 2 : 0); i != std::string_view::npos; i = b.find('\n', i + 1)) {
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// minor is the x of HTTP/1.x, either 0 or 1, and it decides whether keep-alive is the default.
struct Head {
  int minor = 1;
  Response response;
};

// Parses a whole reply head ("HTTP/1.x NNN reason", fields, blank line).
Result<Head> ParseHead(std::string_view text) {
  Head h;
  size_t used = 0;
  // Callers pass text that ends in a blank line, so the status line is always present here.
  auto status_line = Line(text, used);
  text.remove_prefix(used);
  std::string_view s = *status_line;
  // The status line needs at least "HTTP/1.x NNN", with a version of 0 or 1, then a space before
  // any reason phrase; "HTTP/1.1 500" with no reason passes.
  if (!s.starts_with("HTTP/1.") || s.size() < 12 || (s[7] != '0' && s[7] != '1') || s[8] != ' ')
    return errors::Errorf("malformed HTTP response %q", std::string(s));
  h.minor = s[7] - '0';
  const std::string_view code = s.substr(9, 3);
  if ((s.size() > 12 && s[12] != ' ') || !std::all_of(code.begin(), code.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return errors::Errorf("malformed HTTP status code %q", std::string(s.substr(9, s.find(' ', 9) - 9)));
  std::from_chars(code.data(), code.data() + 3, h.response.status);
  for (;;) {
    auto line = Line(text, used);
    text.remove_prefix(used);
    // The blank line ends the fields; inside a whole head a missing line cannot occur.
    if (!line || line->empty()) break;
    const size_t colon = line->find(':');
    // The name is everything before the first colon and must be a token. A line without a colon, a
    // space before the colon, or a folded line starting with whitespace all fail.
    if (colon == std::string_view::npos || !ValidToken(line->substr(0, colon)))
      return errors::Errorf("malformed MIME header line: %s", std::string(*line));
    std::string_view value = line->substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated fields are kept as separate entries, in the order received.
    h.response.header.emplace_back(std::string(line->substr(0, colon)), std::string(value));
  }
  return h;
}

// Whether a comma-separated field of `fields` named `name` holds `token`.
bool HasToken(const Fields& fields, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : fields) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Every field with the name is searched, and items compare without regard to case:
      // "Connection: Keep-Alive, Upgrade" holds "keep-alive".
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
    }
  }
  return false;
}

// Only methods whose repetition is harmless; the comparison is exact, so "get" does not count.
bool Idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

}  // namespace

// Client state kept behind the pointer: the parsed rules, the first rule error (which every Do
// returns), and the idle pool. mu guards only idle; options and rules are written only by the
// constructor.
struct Client::Impl {
  Options options;
  std::vector<Rule> rules;
  std::optional<Error> bad_rule;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first

  // First drops every idle connection older than idle_timeout, then hands out the newest remaining
  // one with this key, searching from the back.
  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::erase_if(idle, [&](const auto& c) { return now - c->idle_since > options.idle_timeout; });
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key() != key) continue;
      auto c = std::move(*it);
      // std::next(it).base() is the forward iterator to the element that it points at.
      idle.erase(std::next(it).base());
      return c;
    }
    return nullptr;
  }

  // With max_idle 0 the connection is dropped and closed by its destructor. At the limit, the
  // oldest idle connection, whichever server it belongs to, is closed to make room.
  void GiveBack(std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    if (options.max_idle == 0) return;
    if (idle.size() >= options.max_idle) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }

  // Sends the request on `c` and reads the reply; `keep` says whether `c`
  // may serve another exchange.
  Result<Response> Exchange(Conn& c, std::string_view wire, bool head, const std::optional<Clock::time_point>& deadline,
                            bool& keep) const;
};

// Parses each connect-to rule as two host:port pairs. The first rule that fails is stored as the
// error every Do returns, and rules after it are not parsed.
Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  for (const auto& text : options.connect_to) {
    std::string_view s = text;
    Rule r;
    if (!TakeHostPort(s, r.host, r.port, true) || !TakeHostPort(s, r.to_host, r.to_port, false)) {
      impl_->bad_rule = errors::Errorf("invalid connect-to rule %q", text);
      break;
    }
    impl_->rules.push_back(std::move(r));
  }
  impl_->options = std::move(options);
}

Client::~Client() = default;

Result<Response> Client::Impl::Exchange(Conn& c, std::string_view wire, bool head,
                                        const std::optional<Clock::time_point>& deadline, bool& keep) const {
  // keep starts false, so any early error return leaves the connection out of the pool.
  keep = false;
  c.BeginExchange();
  if (auto w = c.WriteAll(wire, deadline); !w) return w.error();

  // The head; interim (1xx) replies before the final one are skipped.
  Head h;
  for (;;) {
    size_t end = std::string_view::npos;
    // scanned remembers how far the previous search got, so after each Fill only the new bytes,
    // plus two before them, are searched.
    for (size_t scanned = 0;;) {
      const std::string_view b = c.Buffered();
      end = HeadEnd(b, scanned);
      if (end != std::string_view::npos) break;
      scanned = b.size();
      // The size is checked only after a search came up empty, so a head just over the limit that
      // is already complete still parses.
      if (b.size() > kMaxHeaderBytes)
        return errors::Errorf("net/http: server response headers exceeded %d bytes; aborted", kMaxHeaderBytes);
      auto n = c.Fill(deadline);
      if (!n) return n.error();
      if (*n < 0) return errors::Plain(std::string(kAwaitingHeaders));
      // No byte at all gives "EOF", which Do's retry rule relies on; a reply cut short gives
      // "unexpected EOF".
      if (*n == 0) return errors::Plain(c.Received() == 0 ? "EOF" : "unexpected EOF");
    }
    auto parsed = ParseHead(c.Buffered().substr(0, end));
    // The head is consumed even when it fails to parse; the connection is not kept in either case.
    c.Consume(end);
    if (!parsed) return parsed.error();
    h = std::move(*parsed);
    // Any 1xx other than 101 is interim, so the loop reads the next head. 101 ends the loop and is
    // returned with no body.
    if (h.response.status < 100 || h.response.status > 199 || h.response.status == 101) break;
  }

  // The body: none, chunked, as long as its length says, or up to the end.
  Response& r = h.response;
  // Reads more of the body. Unlike in the head phase, a closed stream here is always "unexpected
  // EOF", and the deadline gives kReadingBody.
  const auto more = [&]() -> Result<void> {
    auto n = c.Fill(deadline);
    if (!n) return n.error();
    if (*n < 0) return errors::Plain(std::string(kReadingBody));
    if (*n == 0) return errors::Plain("unexpected EOF");
    return {};
  };
  // framed becomes false only when the body runs to the end of the stream, which leaves the
  // connection unusable.
  bool framed = true;
  // HEAD replies, 204, 304 and every 1xx carry no body, whatever their fields say, such as
  // "Content-Length: 10" on a reply to HEAD.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    // no body
  } else if (HasToken(r.header, "Transfer-Encoding", "chunked")) {
    for (;;) {
      size_t used = 0;
      std::optional<std::string_view> line;
      while (!(line = Line(c.Buffered(), used)))
        if (auto m = more(); !m) return m.error();
      // Extensions after ';' are dropped and the size is read as hex, so "5;ext=1" gives 5. Only
      // spaces or tabs may follow the digits.
      const std::string_view digits = line->substr(0, line->find(';'));
      size_t size = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || (p != digits.data() + digits.size() && *p != ' ' && *p != '\t'))
        return errors::Plain("invalid byte in chunk length");
      c.Consume(used);
      // The zero-size chunk ends the data; trailer fields follow it.
      if (size == 0) break;
      while (size > 0) {
        if (c.Buffered().empty())
          if (auto m = more(); !m) return m.error();
        const size_t take = std::min(size, c.Buffered().size());
        r.body.append(c.Buffered().substr(0, take));
        c.Consume(take);
        size -= take;
      }
      // Each chunk's data must be followed directly by a line end: for "2\r\nabc\r\n", the "c" is
      // left before the CRLF and fails.
      while (!(line = Line(c.Buffered(), used)))
        if (auto m = more(); !m) return m.error();
      if (!line->empty()) return errors::Plain("malformed chunked encoding");
      c.Consume(used);
    }
    for (;;) {  // trailer fields, up to the blank line
      size_t used = 0;
      std::optional<std::string_view> line;
      while (!(line = Line(c.Buffered(), used)))
        if (auto m = more(); !m) return m.error();
      // Trailer fields are read and discarded.
      c.Consume(used);
      if (line->empty()) break;
    }
  } else {
    std::optional<size_t> length;
    // Every Content-Length field is checked, and repeated ones must agree: "1" and "2" fail, while
    // "5" twice is accepted. from_chars into size_t takes no sign, so "-1" is refused.
    for (const auto& [k, v] : r.header) {
      if (!EqualFold(k, "Content-Length")) continue;
      size_t n = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        return errors::Errorf("bad Content-Length %q", v);
      if (length && *length != n) return errors::Plain("http: message cannot contain multiple Content-Length headers");
      length = n;
    }
    if (length) {
      // The reservation is capped at 1 MiB, so a huge declared length does not allocate up front.
      r.body.reserve(std::min<size_t>(*length, 1 << 20));
      while (r.body.size() < *length) {
        if (c.Buffered().empty())
          if (auto m = more(); !m) return m.error();
        const size_t take = std::min(*length - r.body.size(), c.Buffered().size());
        r.body.append(c.Buffered().substr(0, take));
        c.Consume(take);
      }
    } else {
      // With no length and no chunking, the body is whatever arrives until the server closes.
      framed = false;
      for (;;) {
        r.body.append(c.Buffered());
        c.Consume(c.Buffered().size());
        auto n = c.Fill(deadline);
        if (!n) return n.error();
        if (*n < 0) return errors::Plain(std::string(kReadingBody));
        if (*n == 0) break;
      }
    }
  }
  // The connection is kept only if the body was framed, there is no "Connection: close", and the
  // reply is HTTP/1.1 or an HTTP/1.0 reply that asked for keep-alive.
  keep = framed && !HasToken(r.header, "Connection", "close") &&
         (h.minor == 1 || HasToken(r.header, "Connection", "keep-alive"));
  return std::move(r);
}

// Validation errors come back before any connection is touched. The request is then built once as
// a single string, so a retry resends exactly the same bytes.
Result<Response> Client::Do(const Request& request) const {
  if (impl_->bad_rule) return *impl_->bad_rule;
  if (!ValidToken(request.method)) return errors::Errorf("net/http: invalid method %q", request.method);
  auto target = ParseURL(request.url);
  if (!target) return target.error();

  // The request's bytes, all written at once.
  std::string wire = request.method + " " + target->path + " HTTP/1.1\r\nHost: " + target->authority + "\r\n";
  bool has_agent = false;
  for (const auto& [name, value] : request.header) {
    if (!ValidToken(name)) return errors::Errorf("net/http: invalid header field name %q", name);
    if (!ValidValue(value)) return errors::Errorf("net/http: invalid header field value for %q", name);
    // Caller copies of these three fields are dropped; for example, a "Content-Length: 99" in
    // header gives way to the body's real length.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding"))
      continue;  // the exchange itself decides these
    // A caller's User-Agent, in any letter case, replaces the one from Options.
    has_agent = has_agent || EqualFold(name, "User-Agent");
    wire += name + ": " + value + "\r\n";
  }
  if (!has_agent && !impl_->options.user_agent.empty()) wire += "User-Agent: " + impl_->options.user_agent + "\r\n";
  // A body, even an empty one, gets a Content-Length; without a body, no length is sent.
  if (request.body) wire += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  wire += "\r\n";
  if (request.body) wire += *request.body;

  std::string host = target->host, port = target->port;
  // The first rule whose host (ignoring case) and port both match is applied. Empty rule parts
  // match anything, and empty target parts keep the URL's host or port.
  for (const Rule& rule : impl_->rules) {
    if ((rule.host.empty() || EqualFold(rule.host, target->host)) && (rule.port.empty() || rule.port == target->port)) {
      if (!rule.to_host.empty()) host = rule.to_host;
      if (!rule.to_port.empty()) port = rule.to_port;
      break;
    }
  }
  // The pool key combines the scheme, the address actually dialed and the URL's host, because a
  // TLS session was checked against that host. The same address reached under two names never
  // shares a connection.
  const std::string key =
      std::string(target->tls ? "https" : "http") + " " + JoinHostPort(host, port) + " " + target->host;
  const bool head = request.method == "HEAD";

  // The first pass may reuse a pooled connection. The second pass is entered only through the
  // retry below and always dials.
  for (bool fresh = false;; fresh = true) {
    std::unique_ptr<Conn> c;
    // Pooled connections that fail StillOpen are dropped, and closed by their destructors, until
    // one passes or none are left.
    if (!fresh)
      while ((c = impl_->TakeIdle(key)) && !c->StillOpen()) {
      }
    const bool reused = c != nullptr;
    if (!c) {
      auto dialed = Dial(host, port, key, request.deadline);
      if (!dialed) return dialed.error();
      c = std::move(*dialed);
      if (target->tls)
        if (auto tls = c->Handshake(target->host, request.deadline); !tls) return tls.error();
    }
    bool keep = false;
    auto reply = impl_->Exchange(*c, wire, head, request.deadline, keep);
    // A kept connection that the server closed meanwhile: once more on a new
    // one, if the server cannot have acted on the request, or acting twice
    // does no harm.
    if (!reply && reused && c->Received() == 0 && (!c->Sent() || Idempotent(request.method)) &&
        PollMillis(request.deadline) != 0)
      continue;
    // A connection returns to the pool only when Exchange set keep. On an error, or with keep
    // false, the unique_ptr closes it when Do returns.
    if (keep) impl_->GiveBack(std::move(c));
    return reply;
  }
}

}  // namespace dravik::service::httpc
