/*
 * Sends HTTP requests through libcurl easy handles and turns each reply into a Response, decoding
 * a JSON body when the caller asks for one. Transport::Do encodes the request Data into an
 * optional body and turns the caller's headers into curl header lines. It then takes a handle from
 * the shared Pool, sets its options and performs the transfer; the handle is reset and given back
 * when Do returns. During the transfer OnHeader and OnBody fill one Incoming record, and the body
 * is capped at kMaxReplyBody. Every call on a Transport shares its Pool, whose idle list is
 * guarded by a mutex, and GlobalInit runs curl's global setup once before the first handle is
 * made.
 */
#include "service/api/http.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "service/util/sprintf/sprintf.h"
#include "service/util/strings/strings.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::api {

namespace {
constexpr std::string_view kUnsupportedBody = "unsupported body kind: %s";
}  // namespace

// Raw string bytes are sent as they are. For a Value, null gives no body, a string is sent
// unquoted, and object, array and time kinds are marshalled to JSON; any other kind is an error.
// If v_ holds neither alternative, there is no body.
Result<std::optional<std::string>> Data::Encode() const {
  if (const auto* bytes = std::get_if<std::string>(&v_)) return std::optional<std::string>(*bytes);
  const auto* v = std::get_if<Value>(&v_);
  if (v == nullptr) return std::optional<std::string>();
  switch (v->kind()) {
    case Value::Kind::kNull: return std::optional<std::string>();
    case Value::Kind::kString: return std::optional<std::string>(*v->GetString());
    case Value::Kind::kObject:
    case Value::Kind::kArray:
    case Value::Kind::kTime: {
      auto text = json::Marshal(*v);
      if (!text) return text.error();
      return std::optional<std::string>(std::move(*text));
    }
    default: return errors::Errorf(kUnsupportedBody, Value::KindName(v->kind()));
  }
}

// The lookup is an exact key match, and OnHeader stores canonical keys, so pass names such as
// "Content-Type". A missing name or an empty value list gives an empty string.
std::string Response::Get(std::string_view name) const {
  auto it = Header.find(std::string(name));
  return it == Header.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace http {
namespace {

using CurlLong = long;  // NOLINT(google-runtime-int): the type of curl's numeric options and infos

constexpr std::string_view kUserAgent = "dravik-api-client";
constexpr std::string_view kInvalidHeaderName = "invalid header field name %q";
constexpr std::string_view kInvalidHeaderValue = "invalid header field value for key %s";
constexpr std::string_view kBodyTooLarge = "reply body larger than %d bytes";
// Idle handles kept for reuse; more than the job threads ever run at once.
constexpr size_t kMaxIdleHandles = 32;

// Accepts the bytes of an HTTP token: ASCII letters, digits and the marks in kMarks; every byte at
// 0x80 or above is rejected.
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

// Spaces and tabs are trimmed from both ends, and CR and LF from the end as well, so a raw header
// line's value " v\r\n" becomes "v".
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The operation word of a transport error: "Get", "Post", ...
std::string OpWord(std::string_view method) {
  if (method.empty()) return {};
  // The first byte is kept as given and the rest is lowercased, e.g. "PATCH" gives "Patch".
  return method.front() + strings::ToLowerASCII(method.substr(1));
}

Error TransportError(std::string_view method, const std::string& url, std::string_view detail) {
  return errors::Plain(Sprintf("%s %q: %s", OpWord(method), url, detail));
}

// Owns one curl_slist; copying is deleted so that the destructor frees the list exactly once.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    // On failure curl returns null and leaves the existing list alone; keeping list_ means the
    // lines built so far are still freed.
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The header lines to send; an error for a name or value that HTTP cannot carry.
Result<std::vector<std::string>> HeaderLines(const Headers& headers, bool has_body) {
  // Keyed by canonical name, so "content-type" and "Content-Type" merge into one entry and the
  // later one in iteration order wins; the map also sends the lines sorted by name.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) return errors::Errorf(kInvalidHeaderName, name);
    if (!ValidHeaderValue(value)) return errors::Errorf(kInvalidHeaderValue, name);
    canonical[CanonicalHeaderKey(name)] = value;
  }
  // The transfer itself decides these.
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Trailer"}) canonical.erase(name);

  std::vector<std::string> lines;
  auto content_type = canonical.find("Content-Type");
  auto accept = canonical.find("Accept");
  // A missing or blank Accept copies a JSON Content-Type, e.g. "application/json" gives "Accept:
  // application/json". With no JSON type, a missing Accept becomes "Accept:", while a blank one
  // stays and is sent with an empty value.
  if (accept == canonical.end() || TrimBlanks(accept->second).empty()) {
    if (content_type != canonical.end() && IsJSONType(content_type->second)) {
      canonical["Accept"] = content_type->second;
    } else if (accept == canonical.end()) {
      lines.emplace_back("Accept:");  // "Name:" keeps curl's own "Accept: */*" out
    }
  }
  // A body without a Content-Type gets "Content-Type:", which removes the form type curl would
  // otherwise add for POSTFIELDS.
  if (has_body && content_type == canonical.end()) lines.emplace_back("Content-Type:");
  lines.emplace_back("Expect:");  // no "100-continue" round trip for larger bodies
  for (const auto& [name, value] : canonical) {
    // curl drops "Name:" lines; "Name;" sends the header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    lines.push_back(std::move(line));
  }
  return lines;
}

// A reply as it arrives.
struct Incoming {
  Response reply;
  // Set when OnBody stops the transfer at the cap, because curl reports that stop only as a write
  // error.
  bool too_large = false;
};

// Returning fewer than size * n bytes makes curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* in = static_cast<Incoming*>(user);
  // curl refuses a declared length above the cap itself; this bounds chunked and to-the-end bodies.
  if (in->reply.Body.size() + size * n > kMaxReplyBody) {
    in->too_large = true;
    return 0;
  }
  in->reply.Body.append(data, size * n);
  return size * n;
}

// curl calls this once per header line, status lines included. Clearing at each "HTTP/" line keeps
// only the final response's headers, e.g. not those of a 100 Continue. Lines without a colon, such
// as the blank end line, are ignored, and repeated names collect their values in arrival order.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* in = static_cast<Incoming*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    in->reply.Header.clear();  // a new (final or interim) response begins
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = CanonicalHeaderKey(TrimBlanks(line.substr(0, colon)));
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    // One allocation for a body of known length, instead of doubling up to it.
    size_t length = 0;
    // The reserve happens only for a value that parses fully as a number within the cap; a larger
    // declared length is refused by curl.
    if (name == "Content-Length" &&
        std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc() && length <= kMaxReplyBody)
      in->reply.Body.reserve(length);
    in->reply.Header[std::move(name)].emplace_back(value);
  }
  return size * n;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not safe to run concurrently, so call_once makes concurrent Transport
  // constructions run it a single time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Idle easy handles. Reusing one keeps its connections open for the next request, while no
// connection is ever used by two threads at once.
struct Transport::Pool {
  sync::Mutex mu;
  std::vector<CURL*> idle DRAVIK_GUARDED_BY(mu);
  HeaderList connect_to;
  // Trust roots other than the system's, named as OpenSSL's own tools take them.
  std::string ca_file, ca_dir;

  // Hands out the most recently returned idle handle. Otherwise it creates one outside the lock;
  // that call can return null.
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

  // The reset runs before the lock is taken. Once kMaxIdleHandles handles are idle, any further
  // returned handle is cleaned up instead of kept.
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

// Rules are appended in the given order and shared by every request. The trust root variables are
// read only here, so later changes to the environment have no effect.
Transport::Transport(const std::vector<std::string>& connect_to) : pool_(std::make_unique<Pool>()) {
  GlobalInit();
  for (const auto& rule : connect_to) pool_->connect_to.Append(rule);
  if (const char* file = std::getenv("SSL_CERT_FILE")) pool_->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) pool_->ca_dir = dir;
}

Transport::~Transport() = default;

ReplyResult Transport::Do(std::string_view method, const std::string& url, const Headers& headers, const Data* data,
                          Value* result, std::chrono::nanoseconds timeout) const {
  std::optional<std::string> body;
  if (data != nullptr) {
    auto encoded = data->Encode();
    if (!encoded) return encoded.error();
    body = std::move(*encoded);
  }
  // POST, PUT and PATCH always carry a body, if only an empty one ("Content-Length: 0").
  if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) body.emplace();

  auto lines = HeaderLines(headers, body.has_value());
  if (!lines) return TransportError(method, url, lines.error().Text());
  HeaderList header_list;
  for (const auto& line : *lines)
    if (!header_list.Append(line)) return TransportError(method, url, "out of memory");

  Incoming in;
  // Zero-filled, so a first byte that is still zero after the transfer means curl wrote no
  // message.
  char error_text[CURL_ERROR_SIZE] = {};
  // Declared after what the handle points to, so that it goes back to the pool (and is reset) first.
  std::unique_ptr<CURL, std::function<void(CURL*)>> h(pool_->Take(), [this](CURL* c) {
    if (c != nullptr) pool_->Give(c);
  });
  if (!h) return TransportError(method, url, "cannot make a curl handle");
  const std::string method_text(method);
  // Zero tells curl not to time out. Rounding up keeps short timeouts from vanishing, e.g. 1500 µs
  // gives 2 ms and 1 ns gives 1 ms rather than 0.
  CurlLong timeout_ms = 0;
  if (timeout > std::chrono::nanoseconds::zero())
    timeout_ms = static_cast<CurlLong>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<CurlLong>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBody));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx reply goes back to the caller as it is.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.data());
  // curl keeps pointers to this list and to connect_to rather than copies, so both must outlive
  // curl_easy_perform; header_list is a local declared before h for that reason.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (!pool_->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, pool_->ca_file.c_str());
  if (!pool_->ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, pool_->ca_dir.c_str());
  if (pool_->connect_to.get() != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, pool_->connect_to.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &in);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &in);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // method_text gives curl a null-terminated copy that stays alive for the whole transfer.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (body) {
    // curl does not copy the body, so body must live until the transfer ends. The explicit size
    // lets bytes after an embedded NUL be sent.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  CURLcode code = curl_easy_perform(c);
  // Checked before the general error, since the cap stop in OnBody shows up as a write error and a
  // declared length over the cap as CURLE_FILESIZE_EXCEEDED.
  if (in.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return TransportError(method, url, Sprintf(kBodyTooLarge, kMaxReplyBody));
  if (code != CURLE_OK) return TransportError(method, url, error_text[0] ? error_text : curl_easy_strerror(code));
  Response& reply = in.reply;
  CurlLong status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.StatusCode = static_cast<int>(status);

  // Decoding runs only for 2xx statuses other than 204, and only with a JSON Content-Type;
  // otherwise result is left untouched. A parse failure still returns the reply along with the
  // error.
  if (result != nullptr && reply.StatusCode >= 200 && reply.StatusCode <= 299 && reply.StatusCode != 204 &&
      IsJSONType(reply.Get("Content-Type"))) {
    auto decoded = json::Parse(reply.Body);
    if (!decoded) return ReplyResult(std::move(reply), decoded.error());
    *result = std::move(*decoded);
  }
  return ReplyResult(std::move(reply));
}

// A name containing any non-token byte comes back unchanged. Otherwise the first letter and each
// letter after '-' are uppercased and the rest lowercased, e.g. "x-request-ID" gives
// "X-Request-Id"; an empty name gives an empty string.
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

// Lowercases the type, then accepts any occurrence of "application/" or "text/" followed by "json"
// ending at ';' or the end, by "json-" and anything after it, or by a "+json" ending the same way.
// "application/json; charset=utf-8" and "application/vnd.api+json" match, while "text/jsonx" does
// not.
bool IsJSONType(std::string_view content_type) {
  const std::string ct = strings::ToLowerASCII(content_type);
  auto ends_here = [&](size_t pos) { return pos == ct.size() || ct[pos] == ';'; };
  for (std::string_view prefix : {"application/", "text/"}) {
    for (size_t at = ct.find(prefix); at != std::string::npos; at = ct.find(prefix, at + 1)) {
      size_t sub = at + prefix.size();
      std::string_view rest = std::string_view(ct).substr(sub);
      if (rest.starts_with("json-")) return true;  // json-anything up to the end
      if (rest.starts_with("json") && ends_here(sub + 4)) return true;
      for (size_t plus = rest.find("+json"); plus != std::string_view::npos; plus = rest.find("+json", plus + 1))
        if (ends_here(sub + plus + 5)) return true;
    }
  }
  return false;
}

}  // namespace http
}  // namespace dravik::service::api
