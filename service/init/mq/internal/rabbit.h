// The AMQP side of mq over rabbitmq-c: one blocking connection (Conn), the
// `rabbit` implementation of MQ and its connector. Internal to mq and its tests.
// A Conn is used by one thread at a time; rabbit serialises its own connection
// with a lock and gives every consumer a connection and a thread of its own.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "service/config/config.h"
#include "service/init/connector.h"
#include "service/init/mq/mq.h"

namespace dravik::service::mq::internal {

struct RabbitOptions {
  std::chrono::seconds heartbeat{10};
  std::chrono::seconds connect_timeout{30};  // TCP connect and login together
  // How long a consumer waits for a delivery before looking at its stop flag
  // again; rabbitmq-c sends the heartbeats while it waits.
  std::chrono::milliseconds consume_poll{200};
};

// The login, kept as separate values so that no character needs escaping.
struct Login {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;  // empty: "/"
};

Login LoginFor(const config::RabbitMQ& c);

// One AMQP connection. Not thread-safe.
class Conn {
 public:
  // TCP connect and login (plain mechanism, locale "en_US"), bounded by
  // o.connect_timeout.
  static Result<std::unique_ptr<Conn>> Dial(const Login& login, const RabbitOptions& o);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  amqp_connection_state_t state() const { return state_; }
  // False once the connection has failed or been closed.
  bool open() const { return open_; }

  Result<amqp_channel_t> OpenChannel();
  // Closes the channel, also when the broker has already closed it (its
  // reason is then the error).
  Result<void> CloseChannel(amqp_channel_t ch);
  // Sends connection.close and waits for the reply; the connection is unusable after.
  Result<void> Close();
  // A heartbeat frame, for a connection that nobody reads while idle.
  Result<void> SendHeartbeat();

  // The error of an RPC reply (none when it succeeded); answers a broker's
  // channel.close or connection.close on the way.
  std::optional<Error> Check(const amqp_rpc_reply_t& r, amqp_channel_t ch);
  // The error of a rabbitmq-c status (none for AMQP_STATUS_OK).
  std::optional<Error> Check(int status);

 private:
  Conn() = default;
  amqp_connection_state_t state_ = nullptr;
  bool open_ = false;
  amqp_channel_t next_ = 0;
  std::set<amqp_channel_t> in_use_;
};

// A channel of a connection, as NewQueue and NewExchange take it.
struct Channel {
  Conn* conn;
  amqp_channel_t id;
};

// A declared queue, with the name the broker gave it.
struct Queue {
  std::string name;
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

class Rabbit;

// Wraps an open connection; consumers dial `login` with `o` for connections of their own.
std::shared_ptr<Rabbit> NewRabbit(std::unique_ptr<Conn> conn, Login login, RabbitOptions o = {});

// The AMQP branch of NewMQ.
init::Opened<std::shared_ptr<MQ>> OpenRabbit(const config::RabbitMQ& c, const RabbitOptions& o = {});

class Rabbit : public MQ {
 public:
  ~Rabbit() override;
  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                       Handler handler) override;
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParams,
                       const std::string& payload) override;
  Result<void> UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) override;

  // Declares `name` durable, auto-deleted, not exclusive.
  static Result<Queue> NewQueue(Channel ch, const std::string& name);
  // Declares `name` of kind "topic", durable, not auto-deleted, not internal.
  static Result<void> NewExchange(Channel ch, const std::string& name);

  // Stops and joins every consumer, then closes the connection. Idempotent.
  Result<void> Close();

  struct State;

 private:
  friend std::shared_ptr<Rabbit> NewRabbit(std::unique_ptr<Conn>, Login, RabbitOptions);
  explicit Rabbit(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace dravik::service::mq::internal
