/*
 * Implements MQ over AMQP with rabbitmq-c. Conn owns one connection state, keeps an open flag and
 * the set of channel ids in use, and turns library statuses and broker close methods into errors.
 * Rabbit shares one Conn under a mutex for Publish and UnSubscription, each run on a short-lived
 * channel, and a keeper thread sends heartbeats on it. Each Consume dials a Conn of its own, which
 * is read only by its Consumer thread. Close stops the consumers first, then the keeper, then
 * closes the shared connection.
 */
#include "service/init/mq/internal/rabbit.h"

#include <amqp_tcp_socket.h>

#include <atomic>
#include <thread>

#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::mq::internal {
namespace {

constexpr std::string_view kErrCreate = "创建AMQP客户端错误: %+v";
constexpr std::string_view kErrClose = "rabbitmq close error: %s";
constexpr std::string_view kErrNoExchange = "context exchange not found";
constexpr std::string_view kErrNoQueue = "context queue not found";
constexpr std::string_view kContentType = "text/plain";
// AMQP delivery-mode 1 is non-persistent.
constexpr uint8_t kTransient = 1;  // delivery mode
constexpr char kSep = '.';
// Passed to amqp_login as the largest frame size.
constexpr int kFrameMax = 131072;  // rabbitmq-c's default frame size

// The result points into s without copying, so it must not outlive s.
amqp_bytes_t Bytes(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }
// Copies the bytes, so the string stays valid after the envelope or reply is freed.
std::string Text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

// Negative durations become zero. For example, 1500000 µs gives {1 s, 500000 µs}.
timeval TimeVal(std::chrono::microseconds d) {
  if (d.count() < 0) d = {};
  return {static_cast<time_t>(d.count() / 1000000), static_cast<suseconds_t>(d.count() % 1000000)};
}

// The broker's reason for closing, in the form other AMQP clients print it.
Error BrokerError(uint16_t code, amqp_bytes_t reason) {
  // The reason text is quoted through %q.
  return errors::Errorf("Exception (%d) Reason: %q", code, Text(reason));
}

// Reported in the same form as a close from the broker.
Error ClosedError() { return BrokerError(504, Bytes("channel/connection is not open")); }

// Statuses after which the socket is gone.
bool Fatal(int status) {
  // Check clears open_ after these statuses, so later calls return ClosedError instead of using
  // the socket.
  switch (status) {
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_TCP_ERROR:
    case AMQP_STATUS_BAD_AMQP_DATA: return true;
    default: return false;
  }
}

// Callers treat a null result as the key being absent.
const std::string* ContextText(const Context& ctx, std::string_view key) {
  return ctx.ValueAs<std::string>(Context::Key{std::string(key)});
}

Result<void> AsResult(std::optional<Error> e) {
  if (e) return *e;
  return {};
}

}  // namespace

// Port is narrowed to int for amqp_socket_open_noblock.
Login LoginFor(const config::RabbitMQ& c) {
  return {c.Host, static_cast<int>(c.Port), c.Username, c.Password, c.VHost};
}

// Conn ------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::Dial(const Login& login, const RabbitOptions& o) {
  // A single deadline bounds both the socket open and the login handshake.
  const auto deadline = std::chrono::steady_clock::now() + o.connect_timeout;
  std::unique_ptr<Conn> c(new Conn);
  c->state_ = amqp_new_connection();
  // When the state is missing, the destructor returns at once. When the socket fails, open_ is
  // still false, so the destructor destroys the state without sending a close.
  if (c->state_ == nullptr) return errors::Plain("out of memory");
  amqp_socket_t* sock = amqp_tcp_socket_new(c->state_);
  if (sock == nullptr) return errors::Plain("out of memory");

  // The socket open may use the whole timeout.
  timeval tv = TimeVal(o.connect_timeout);
  if (int st = amqp_socket_open_noblock(sock, login.host.c_str(), login.port, &tv); st != AMQP_STATUS_OK)
    return errors::Errorf("dial tcp %s:%d: %s", login.host, login.port, amqp_error_string2(st));
  c->open_ = true;

  // The handshake gets what is left of the bound. The locale of start-ok is
  // rabbitmq-c's fixed "en_US".
  tv = TimeVal(std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
  if (auto e = c->Check(amqp_set_handshake_timeout(c->state_, &tv))) return *e;
  // An empty vhost falls back to "/".
  const std::string vhost = login.vhost.empty() ? "/" : login.vhost;
  const auto reply = amqp_login(c->state_, vhost.c_str(), 0, kFrameMax, static_cast<int>(o.heartbeat.count()),
                                AMQP_SASL_METHOD_PLAIN, login.user.c_str(), login.password.c_str());
  // open_ is cleared on a failed login, so the destructor does not try to close a connection that
  // was never opened.
  if (auto e = c->Check(reply, 0)) {
    c->open_ = false;
    return *e;
  }
  return c;
}

// An open connection is closed before its state is destroyed, and errors are dropped.
Conn::~Conn() {
  if (state_ == nullptr) return;
  if (open_) (void)Close();
  amqp_destroy_connection(state_);
}

std::optional<Error> Conn::Check(int status) {
  if (status == AMQP_STATUS_OK) return std::nullopt;
  if (Fatal(status)) open_ = false;
  return errors::Plain(amqp_error_string2(status));
}

// A connection.close from the broker is answered with close-ok and marks the whole Conn closed. A
// channel.close is answered on that channel and frees its id. The broker's code and reason become
// the error in both cases.
std::optional<Error> Conn::Check(const amqp_rpc_reply_t& r, amqp_channel_t ch) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return std::nullopt;
    case AMQP_RESPONSE_NONE: return errors::Plain("missing AMQP reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return Check(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION: break;
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    open_ = false;
    return BrokerError(m->reply_code, m->reply_text);
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
    amqp_channel_close_ok_t ok{};
    (void)amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    in_use_.erase(ch);
    return BrokerError(m->reply_code, m->reply_text);
  }
  return errors::Errorf("unexpected AMQP method %s", amqp_method_name(r.reply.id));
}

Result<amqp_channel_t> Conn::OpenChannel() {
  if (!open_) return ClosedError();
  // When the negotiated maximum is zero, ids may go up to 65535.
  const int max = amqp_get_channel_max(state_) > 0 ? amqp_get_channel_max(state_) : 65535;
  if (static_cast<int>(in_use_.size()) >= max) return errors::Plain("channel id space exhausted");
  // Ids go round rather than being reused at once, so that a late frame of a
  // closed channel never meets its successor.
  do next_ = static_cast<amqp_channel_t>(next_ % max + 1);
  while (in_use_.contains(next_));
  const amqp_channel_t ch = next_;
  if (amqp_channel_open(state_, ch) == nullptr) {
    if (auto e = Check(amqp_get_rpc_reply(state_), ch)) return *e;
  }
  in_use_.insert(ch);
  return ch;
}

Result<void> Conn::CloseChannel(amqp_channel_t ch) {
  // A channel already closed or never opened is a no-op that succeeds.
  if (!in_use_.contains(ch)) return {};
  if (!open_) return ClosedError();
  const auto r = amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  // This is recorded before Check, because Check consumes the broker's close and updates the
  // state.
  const bool broker_closed = r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD;
  auto e = Check(r, ch);
  // The id is freed whatever the outcome.
  in_use_.erase(ch);
  if (broker_closed && open_) {
    // Our own close crossed the broker's: its close-ok still comes, and must
    // not be left for the next reader.
    amqp_method_t m;
    (void)Check(amqp_simple_wait_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &m));
  }
  return AsResult(e);
}

// The Conn is marked closed and forgets its channels even when the close itself fails.
Result<void> Conn::Close() {
  if (!open_) return ClosedError();
  const auto r = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  auto e = Check(r, 0);
  open_ = false;
  in_use_.clear();
  return AsResult(e);
}

// The heartbeat frame goes on channel 0, as connection-level frames do.
Result<void> Conn::SendHeartbeat() {
  if (!open_) return ClosedError();
  amqp_frame_t f{};
  f.frame_type = AMQP_FRAME_HEARTBEAT;
  f.channel = 0;
  return AsResult(Check(amqp_send_frame(state_, &f)));
}

// Rabbit ----------------------------------------------------------------------

namespace {

// One Consume: its own connection, read by its own thread only.
struct Consumer {
  // Owned by the consumer, and closed by Close after the thread has been joined.
  std::unique_ptr<Conn> conn;
  amqp_channel_t ch = 0;
  int splitN = 0;
  Handler handler;
  // How long each read blocks, which bounds how long a stop request waits.
  std::chrono::milliseconds poll{};
  // Atomic because Close sets it from another thread while Run reads it.
  std::atomic<bool> stop{false};
  std::thread thread;

  // Hands each delivery to the handler until stopped or until the broker ends
  // the stream (channel or connection closed, consumer cancelled).
  void Run() {
    amqp_connection_state_t st = conn->state();
    while (!stop.load() && conn->open()) {
      // Frees the memory of the previous delivery before the next read.
      amqp_maybe_release_buffers(st);
      amqp_envelope_t env;
      timeval tv = TimeVal(poll);
      // A timeout only loops again, so stop is checked at least once per poll interval.
      const auto r = amqp_consume_message(st, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        // Copied before the envelope is destroyed, since key and body point into it.
        const std::string key = Text(env.routing_key);
        const std::string body = Text(env.message.body);
        amqp_destroy_envelope(&env);
        handler(key, SplitN(key, kSep, splitN), body);
        continue;
      }
      // Any other reply type ends the loop.
      if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
      if (r.library_error == AMQP_STATUS_TIMEOUT) continue;
      // Other library errors pass through Check, which may mark the connection closed, and then
      // end the loop.
      if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
        (void)conn->Check(r.library_error);
        return;
      }
      // A method instead of a delivery: the broker is ending the stream.
      amqp_frame_t f;
      // Reads the frame that made the consume call fail.
      if (conn->Check(amqp_simple_wait_frame(st, &f))) return;
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      // Wrapping the method as a server exception lets Check send the matching close-ok and update
      // the channel or connection state.
      amqp_rpc_reply_t closing{};
      closing.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      closing.reply = f.payload.method;
      switch (f.payload.method.id) {
        case AMQP_CHANNEL_CLOSE_METHOD:
        case AMQP_CONNECTION_CLOSE_METHOD: (void)conn->Check(closing, f.channel); return;
        // A cancel ends the loop but leaves the connection open. Close closes it later.
        case AMQP_BASIC_CANCEL_METHOD:
        case AMQP_BASIC_CANCEL_OK_METHOD: return;
        default: continue;  // e.g. a basic.ack of nothing we sent: not ours to act on
      }
    }
  }
};

}  // namespace

// mu guards the shared connection, which Publish, UnSubscription and the keeper all use. closing
// ends the keeper. consumers_mu guards the consumer list, and stopped makes Consume refuse new
// consumers once Close has begun.
struct Rabbit::State {
  Login login;
  RabbitOptions opts;

  sync::Mutex mu;
  std::unique_ptr<Conn> conn DRAVIK_GUARDED_BY(mu);
  bool closing DRAVIK_GUARDED_BY(mu) = false;
  sync::CondVar wake;
  std::thread keeper;

  sync::Mutex consumers_mu;
  std::vector<std::unique_ptr<Consumer>> consumers DRAVIK_GUARDED_BY(consumers_mu);
  bool stopped DRAVIK_GUARDED_BY(consumers_mu) = false;

  // rabbitmq-c sends heartbeats only while it reads, and nobody reads this
  // connection while it is idle: send one every half interval.
  void Keep() DRAVIK_EXCLUDES(mu) {
    sync::UniqueLock lock(mu);
    // For example, a 60 s heartbeat gives 30000 ms. A zero heartbeat makes the keeper return at
    // once.
    const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(opts.heartbeat) / 2;
    if (every.count() <= 0) return;
    // wait_for returns true once closing is set, which ends the loop. A timeout sends a heartbeat
    // under mu, so it never interleaves with a publish.
    while (!wake.wait_for(lock, every, [&]() DRAVIK_REQUIRES(mu) { return closing; })) {
      if (conn && conn->open()) (void)conn->SendHeartbeat();
    }
  }

  // Runs `f(conn, channel)` on a new channel of the shared connection, then closes it.
  template <class F>
  Result<void> OnChannel(F&& f) DRAVIK_EXCLUDES(mu) {
    // mu is held for the whole call, so all channel work on the shared connection runs one call at
    // a time.
    sync::MutexLock lock(mu);
    if (!conn) return ClosedError();
    auto ch = conn->OpenChannel();
    if (!ch) return ch.error();
    Result<void> r = f(*conn, *ch);
    // The channel is closed even when f fails, and f's error takes precedence over the close
    // error.
    auto closed = conn->CloseChannel(*ch);
    if (!r) return r;
    return closed;
  }
};

Rabbit::Rabbit(std::unique_ptr<State> s) : s_(std::move(s)) {
  // The raw pointer stays valid because Close joins the keeper before the State can be destroyed.
  s_->keeper = std::thread([st = s_.get()] { st->Keep(); });
}

// A second Close finds no consumers, no keeper to join and no connection, and returns success.
Rabbit::~Rabbit() { (void)Close(); }

std::shared_ptr<Rabbit> NewRabbit(std::unique_ptr<Conn> conn, Login login, RabbitOptions o) {
  auto s = std::make_unique<Rabbit::State>();
  s->login = std::move(login);
  s->opts = o;
  {
    sync::MutexLock lock(s->mu);  // nobody else sees the state yet; held for the analysis
    s->conn = std::move(conn);
  }
  return std::shared_ptr<Rabbit>(new Rabbit(std::move(s)));
}

Result<void> Rabbit::Publish(const Context& ctx, const std::vector<std::string>& topicParams,
                             const std::string& payload) {
  return s_->OnChannel([&](Conn& conn, amqp_channel_t ch) -> Result<void> {
    // When the exchange is missing, the error comes after a channel is opened, and OnChannel still
    // closes it.
    const std::string* exchange = ContextText(ctx, kExchangeKey);
    if (exchange == nullptr) return errors::New(kErrNoExchange);
    // For example, {"a", "b"} becomes the routing key "a.b".
    const std::string key = Join(topicParams, kSep);
    amqp_basic_properties_t props{};
    // The flags say which properties are set, and the rest are ignored.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = Bytes(kContentType);
    props.delivery_mode = kTransient;
    return AsResult(
        conn.Check(amqp_basic_publish(conn.state(), ch, Bytes(*exchange), Bytes(key), 0, 0, &props, Bytes(payload))));
  });
}

Result<Queue> Rabbit::NewQueue(Channel ch, const std::string& name) {
  // A durable, non-exclusive queue that the broker deletes once its last consumer leaves.
  const auto* ok = amqp_queue_declare(ch.conn->state(), ch.id, Bytes(name), /*passive=*/0, /*durable=*/1,
                                      /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  if (ok == nullptr) {
    if (auto e = ch.conn->Check(amqp_get_rpc_reply(ch.conn->state()), ch.id)) return *e;
    // A null reply with no error in the RPC reply is still reported as a failure.
    return errors::Plain("no queue.declare-ok");
  }
  return Queue{Text(ok->queue), ok->message_count, ok->consumer_count};
}

Result<void> Rabbit::NewExchange(Channel ch, const std::string& name) {
  // The return value is not used, and the outcome is read from the RPC reply.
  amqp_exchange_declare(ch.conn->state(), ch.id, Bytes(name), Bytes("topic"), /*passive=*/0, /*durable=*/1,
                        /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return AsResult(ch.conn->Check(amqp_get_rpc_reply(ch.conn->state()), ch.id));
}

Result<void> Rabbit::Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                             Handler handler) {
  // A connection of its own: its thread then reads it without any lock.
  auto dialed = Conn::Dial(s_->login, s_->opts);
  if (!dialed) return dialed.error();
  std::unique_ptr<Conn> conn = std::move(*dialed);
  auto ch = conn->OpenChannel();
  if (!ch) return ch.error();
  const std::string* queue = ContextText(ctx, kQueueKey);
  if (queue == nullptr) return errors::New(kErrNoQueue);
  const std::string* exchange = ContextText(ctx, kExchangeKey);
  if (exchange == nullptr) return errors::New(kErrNoExchange);

  auto q = NewQueue({conn.get(), *ch}, *queue);
  if (!q) return q.error();
  if (auto r = NewExchange({conn.get(), *ch}, *exchange); !r) return r;
  const std::string key = Join(topicParams, kSep);
  amqp_connection_state_t st = conn->state();
  // The key binds the queue to the exchange and is also the consumer tag below, which
  // UnSubscription rebuilds from the same topicParams.
  amqp_queue_bind(st, *ch, Bytes(q->name), Bytes(*exchange), Bytes(key), amqp_empty_table);
  if (auto e = conn->Check(amqp_get_rpc_reply(st), *ch)) return *e;
  // Prefetch is 1 per consumer on this channel.
  amqp_basic_qos(st, *ch, 0, 1, /*global=*/0);
  if (auto e = conn->Check(amqp_get_rpc_reply(st), *ch)) return *e;
  // With no_ack set, the broker counts each message as acknowledged once sent, so a failing
  // handler does not requeue it.
  amqp_basic_consume(st, *ch, Bytes(q->name), Bytes(key), /*no_local=*/0, /*no_ack=*/1, /*exclusive=*/0,
                     amqp_empty_table);
  if (auto e = conn->Check(amqp_get_rpc_reply(st), *ch)) return *e;

  auto c = std::make_unique<Consumer>();
  c->conn = std::move(conn);
  c->ch = *ch;
  c->splitN = splitN;
  c->handler = std::move(handler);
  c->poll = s_->opts.consume_poll;
  sync::MutexLock lock(s_->consumers_mu);
  // Checked under the lock, so a consumer cannot be added after Close has swapped the list out. On
  // refusal, c and its connection are destroyed.
  if (s_->stopped) return ClosedError();
  // The raw pointer stays valid while the Consumer sits in the list, and Close joins the thread
  // before destroying it.
  c->thread = std::thread([raw = c.get()] { raw->Run(); });
  s_->consumers.push_back(std::move(c));
  return {};
}

Result<void> Rabbit::UnSubscription(const Context&, const std::vector<std::string>& topicParams) {
  const std::string tag = Join(topicParams, kSep);
  // Sent on a channel of its own without waiting: a consumer on another
  // channel keeps its tag, and the broker ignores a tag it does not know.
  return s_->OnChannel([&](Conn& conn, amqp_channel_t ch) -> Result<void> {
    amqp_basic_cancel_t m{};
    m.consumer_tag = Bytes(tag);
    // With nowait set, no cancel-ok is expected on this channel before it closes.
    m.nowait = 1;
    return AsResult(conn.Check(amqp_send_method(conn.state(), ch, AMQP_BASIC_CANCEL_METHOD, &m)));
  });
}

Result<void> Rabbit::Close() {
  std::vector<std::unique_ptr<Consumer>> consumers;
  {
    sync::MutexLock lock(s_->consumers_mu);
    s_->stopped = true;
    consumers.swap(s_->consumers);
  }
  // All stop flags are set before any join, so the threads wind down together, each within one
  // poll interval.
  for (auto& c : consumers) c->stop = true;
  Result<void> result;
  for (auto& c : consumers) {
    if (c->thread.joinable()) c->thread.join();
    // result keeps the first error. Later errors are dropped.
    if (c->conn->open())
      if (auto r = c->conn->Close(); !r && result) result = r;
  }
  {
    sync::MutexLock lock(s_->mu);
    // Set under mu, so the keeper's wait predicate sees it.
    s_->closing = true;
  }
  s_->wake.notify_all();
  if (s_->keeper.joinable()) s_->keeper.join();
  sync::MutexLock lock(s_->mu);
  if (s_->conn) {
    if (auto r = s_->conn->Close(); !r && result) result = r;
    // Reset, so a later Close finds no connection.
    s_->conn.reset();
  }
  return result;
}

init::Opened<std::shared_ptr<MQ>> OpenRabbit(const config::RabbitMQ& c, const RabbitOptions& o) {
  auto login = LoginFor(c);
  auto conn = Conn::Dial(login, o);
  // Dial errors are wrapped with the create-error prefix.
  if (!conn) return {.client = nullptr, .cleanup = nullptr, .error = errors::Errorf(kErrCreate, conn.error())};
  auto r = NewRabbit(std::move(*conn), std::move(login), o);
  return {.client = r,
          .cleanup =
              [r] {
                if (auto closed = r->Close(); !closed) logger::Errorf(kErrClose, closed.error());
              },
          .error = std::nullopt};
}

}  // namespace dravik::service::mq::internal
