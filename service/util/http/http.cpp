#include "service/util/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "service/util/sprintf/sprintf.h"
#include "service/util/strings/strings.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::http {
namespace {

using CurlLong = long;  // NOLINT(google-runtime-int): the type of curl's numeric options and infos

constexpr std::string_view kInvalidHeaderName = "invalid header field name %q";
constexpr std::string_view kInvalidHeaderValue = "invalid header field value for key %s";
constexpr std::string_view kBodyTooLarge = "reply body larger than %d bytes";
constexpr std::string_view kHeaderTooLarge = "reply header fields larger than %d bytes";
constexpr std::string_view kFieldTooLarge = "reply header field line of %d bytes or more (curl's limit for one field)";
constexpr std::string_view kSwitched = "unexpected reply status 101 (Switching Protocols)";
constexpr std::string_view kHeadTooLarge = "request head too large: URL %d bytes, header fields %d bytes; at most %d";
// Idle handles kept for reuse; more than the job threads ever run at once.
constexpr size_t kMaxIdleHandles = 32;
// curl copies a POST body of less than this into the request head's buffer.
constexpr size_t kInitialPostSize = size_t{64} << 10;

bool IsTokenByte(unsigned char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return false;
  return true;
}

// Control bytes other than the tab would end the header line early.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  return true;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The header lines to hand to curl, and the Accept-Encoding list (empty: every coding curl
// decodes); an error for a name or value that HTTP cannot carry.
struct Lines {
  std::vector<std::string> lines;
  std::string accept_encoding;
  size_t bytes = 0;  // of the caller's fields, as they go out
};

Result<Lines> HeaderLines(const Request& r, bool sends_body) {
  Lines out;
  bool accept = false, content_type = false;
  for (const auto& [name, value] : r.headers) {
    if (!ValidHeaderName(name)) return errors::Errorf(kInvalidHeaderName, name);
    if (!ValidHeaderValue(value)) return errors::Errorf(kInvalidHeaderValue, name);
    if (strings::EqualFoldASCII(name, "Content-Length") || strings::EqualFoldASCII(name, "Transfer-Encoding") ||
        strings::EqualFoldASCII(name, "Trailer"))
      continue;
    out.bytes += name.size() + value.size() + 4;
    if (strings::EqualFoldASCII(name, "Accept-Encoding")) {
      out.accept_encoding = value;
      continue;
    }
    accept = accept || strings::EqualFoldASCII(name, "Accept");
    content_type = content_type || strings::EqualFoldASCII(name, "Content-Type");
    // curl drops "Name:" lines; "Name;" sends the header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    out.lines.push_back(std::move(line));
  }
  // "Name:" keeps out what curl would add of its own: "Accept: */*", a form Content-Type for a
  // body, and "Expect: 100-continue" (a round trip) for larger bodies.
  if (!accept) out.lines.emplace_back("Accept:");
  if (sends_body && !content_type) out.lines.emplace_back("Content-Type:");
  out.lines.emplace_back("Expect:");
  return out;
}

// What the callbacks see of a reply as it arrives. The reply's status and header fields are
// read from curl after the transfer (ReadHead): curl tells the origin's final response from a
// proxy's CONNECT reply, interim responses and trailers; the callback only bounds and watches.
struct Incoming {
  Incoming(CURL* h, size_t max) : handle(h), max_body(max) {}
  CURL* const handle;
  const size_t max_body;
  std::string body;
  size_t header_bytes = 0;
  int status = 0;          // of the last status line seen (interim or final)
  bool head_done = false;  // the final response's header block has ended
  bool sized = false;      // the body's room has been made for its declared length
  bool body_too_large = false, header_too_large = false, switched = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* in = static_cast<Incoming*>(user);
  // One allocation for a body of known length, instead of doubling up to it.
  if (!in->sized) {
    in->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(in->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<size_t>(length) <= in->max_body)
      in->body.reserve(static_cast<size_t>(length));
  }
  // curl refuses a declared length above the cap itself; this bounds chunked, to-the-end and
  // decoded bodies (a small gzip body can inflate to any size).
  if (in->body.size() + size * n > in->max_body) {
    in->body_too_large = true;
    return 0;
  }
  in->body.append(data, size * n);
  return size * n;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"); 0 if there is none.
int StatusOf(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  int status = 0;
  const char* at = line.data() + blank + 1;
  const char* end = line.data() + std::min(line.size(), blank + 4);
  return std::from_chars(at, end, status).ptr == end ? status : 0;
}

// curl calls this for every line of the origin's header blocks (interim responses included; a
// proxy's CONNECT reply is kept from it) and for chunked trailers; returning short ends the
// transfer. It counts bytes, refuses a 101 at once and notes where the final head ends.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* in = static_cast<Incoming*>(user);
  const std::string_view line(data, size * n);
  in->header_bytes += line.size();
  if (in->header_bytes > kMaxHeaderBytes) {
    in->header_too_large = true;
    return 0;
  }
  // No field name holds a "/": this is a status line, of an interim response or of the reply
  // to a request that curl sent again (a proxy's 407 answered with credentials).
  if (line.starts_with("HTTP/")) {
    in->head_done = false;
    in->status = StatusOf(line);
    if (in->status == 101) {
      in->switched = true;
      return 0;
    }
  } else if (!in->head_done && (line == "\r\n" || line == "\n")) {
    in->head_done = in->status >= 200;
  }
  return line.size();
}

// The last request's final response as curl keeps it: its status and its header fields
// (CURLH_HEADER: neither CONNECT, interim nor trailer fields). curl numbers the requests of one
// transfer; request -1 is the last: the one sent again on a fresh connection when a kept one
// had closed, or after an auth round on plain http (a 407 answered with credentials). Rounds
// of a CONNECT stay in the tunnel's set-up and number no request.
Reply ReadHead(CURL* c, std::string body) {
  Reply reply;
  CurlLong status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(c, CURLH_HEADER, -1, h)) != nullptr;)
    reply.header[CanonicalHeaderKey(h->name)].emplace_back(h->value);
  reply.body = std::move(body);
  return reply;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Idle easy handles. Reusing one keeps its connections open for the next request, while no
// connection is ever used by two threads at once.
struct Client::Pool {
  sync::Mutex mu;
  std::vector<CURL*> idle DRAVIK_GUARDED_BY(mu);
  HeaderList connect_to;
  std::string user_agent;
  // Trust roots other than the system's, named as OpenSSL's own tools take them.
  std::string ca_file, ca_dir;

  CURL* Take() {
    {
      sync::MutexLock lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    curl_easy_reset(h);  // drops every option (and pointers into the finished request), keeps connections
    sync::MutexLock lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      h = nullptr;
    }
    if (h != nullptr) curl_easy_cleanup(h);
  }

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Client::Client(Options options) : pool_(std::make_unique<Pool>()) {
  GlobalInit();
  for (const auto& rule : options.connect_to) pool_->connect_to.Append(rule);
  pool_->user_agent = std::move(options.user_agent);
  if (const char* file = std::getenv("SSL_CERT_FILE")) pool_->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) pool_->ca_dir = dir;
}

Client::~Client() = default;

Result<Reply> Client::Do(const Request& r) const {
  // POST, PUT and PATCH always carry a body, if only an empty one ("Content-Length: 0").
  const bool sends_body = r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  auto lines = HeaderLines(r, sends_body);
  if (!lines) return lines.error();
  const size_t inline_body = r.body && r.body->size() < kInitialPostSize ? r.body->size() : 0;
  if (r.url.size() + lines->bytes + inline_body > kMaxRequestHead)
    return errors::Errorf(kHeadTooLarge, r.url.size(), lines->bytes, kMaxRequestHead);
  HeaderList header_list;
  for (const auto& line : lines->lines)
    if (!header_list.Append(line)) return errors::Plain("out of memory");

  char error_text[CURL_ERROR_SIZE] = {};
  // Declared after what the handle points to, so that it goes back to the pool (and is reset) first.
  std::unique_ptr<CURL, std::function<void(CURL*)>> h(pool_->Take(), [this](CURL* c) {
    if (c != nullptr) pool_->Give(c);
  });
  if (!h) return errors::Plain("cannot make a curl handle");
  Incoming in(h.get(), r.max_body);
  const std::string url(r.url), method(r.method);
  CurlLong timeout_ms = 0;
  if (r.timeout > std::chrono::nanoseconds::zero())
    timeout_ms = static_cast<CurlLong>(std::chrono::ceil<std::chrono::milliseconds>(r.timeout).count());

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<CurlLong>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, lines->accept_encoding.c_str());  // "": all curl decodes
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // several threads; no SIGALRM for time-outs
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!pool_->user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, pool_->user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (!pool_->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, pool_->ca_file.c_str());
  if (!pool_->ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, pool_->ca_dir.c_str());
  if (pool_->connect_to.get() != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, pool_->connect_to.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &in);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &in);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT reply is not the reply
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body) {
    const std::string_view body = r.body.value_or(std::string_view());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode code = curl_easy_perform(c);
  if (in.body_too_large || code == CURLE_FILESIZE_EXCEEDED) return errors::Errorf(kBodyTooLarge, r.max_body);
  if (in.header_too_large) return errors::Errorf(kHeaderTooLarge, kMaxHeaderBytes);
  if (in.switched) return errors::Plain(std::string(kSwitched));
  // curl keeps a header line in a buffer of CURL_MAX_HTTP_HEADER bytes and, when one does not
  // fit, gives up with CURLE_OUT_OF_MEMORY and no text of its own: while the head is still
  // being read, that is the refusal, not a lack of memory.
  if (code == CURLE_OUT_OF_MEMORY && !in.head_done) return errors::Errorf(kFieldTooLarge, CURL_MAX_HTTP_HEADER);
  if (code != CURLE_OK) return errors::Plain(error_text[0] ? error_text : curl_easy_strerror(code));
  return ReadHead(c, std::move(in.body));
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? strings::ToUpperASCII(c) : strings::ToLowerASCII(c);
    upper = c == '-';
  }
  return out;
}

std::string ShortURL(std::string_view url, size_t limit) {
  if (url.size() <= limit) return std::string(url);
  return Sprintf("%s…(%d bytes)", url.substr(0, strings::BoundaryBefore(url, limit)), url.size());
}

}  // namespace dravik::service::http
