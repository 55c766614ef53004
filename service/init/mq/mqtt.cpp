#include "service/init/mq/internal/mqtt.h"

#include <mqtt/async_client.h>

#include <exception>

#include "service/init/mq/internal/direct_tunnel.h"
#include "service/init/mq/internal/lookup.h"
#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::mq::internal {
namespace {

constexpr std::string_view kErrCreate = "创建MQTT客户端错误: %+v";
constexpr std::string_view kLost = "MQTT Lost错误: %s";
constexpr char kSep = '/';

// The one place where paho's exceptions become our errors.
template <class F>
Result<void> Try(F&& f) noexcept {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return errors::Plain(e.what());
  } catch (...) {
    return errors::Plain("unknown MQTT client failure");
  }
}

// paho C++ has one message callback per client: subscriptions are routed to
// their handlers here, as the topic filters match.
class Router {
 public:
  void Add(const std::string& filter, int splitN, Handler h) {
    sync::MutexLock lock(mu_);
    routes_.push_back({filter, splitN, std::move(h)});
  }
  void Remove(const std::string& filter) {
    sync::MutexLock lock(mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }
  void Dispatch(const ::mqtt::const_message_ptr& msg) const {
    if (!msg) return;
    const std::string& topic = msg->get_topic();
    std::vector<Route> matched;
    {
      sync::MutexLock lock(mu_);
      for (const auto& r : routes_)
        if (TopicMatches(r.filter, topic)) matched.push_back(r);
    }
    for (const auto& r : matched) r.handler(topic, SplitN(topic, kSep, r.splitN), msg->get_payload_str());
  }

 private:
  struct Route {
    std::string filter;
    int splitN;
    Handler handler;
  };
  mutable sync::Mutex mu_;
  std::vector<Route> routes_ DRAVIK_GUARDED_BY(mu_);
};

class MQTTImpl : public MQ {
 public:
  explicit MQTTImpl(std::shared_ptr<::mqtt::async_client> client, std::unique_ptr<DirectTunnel> tunnel = nullptr)
      : tunnel_(std::move(tunnel)), client_(std::move(client)), router_(std::make_shared<Router>()) {
    // The router outlives any callback still running on paho's threads.
    client_->set_message_callback([router = router_](const ::mqtt::const_message_ptr& m) { router->Dispatch(m); });
  }

  Result<void> Consume(const Context&, const std::vector<std::string>& topicParams, int splitN,
                       Handler handler) override {
    const std::string topic = Join(topicParams, kSep);
    router_->Add(topic, splitN, std::move(handler));
    auto r = Try([&] { client_->subscribe(topic, 0)->wait(); });
    if (!r) router_->Remove(topic);
    return r;
  }

  Result<void> Publish(const Context&, const std::vector<std::string>& topicParams,
                       const std::string& payload) override {
    const std::string topic = Join(topicParams, kSep);
    return Try([&] { client_->publish(topic, payload.data(), payload.size(), 0, false)->wait(); });
  }

  Result<void> UnSubscription(const Context&, const std::vector<std::string>& topicParams) override {
    const std::string topic = Join(topicParams, kSep);
    router_->Remove(topic);
    return Try([&] { client_->unsubscribe(topic)->wait(); });
  }

  // The disconnect reports nothing, whatever its outcome.
  void Disconnect(int quiesce_ms) {
    (void)Try([&] { client_->disconnect(quiesce_ms)->wait(); });
  }

 private:
  // Before the client, so that it goes after it: paho's connection runs through it.
  std::unique_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<::mqtt::async_client> client_;
  std::shared_ptr<Router> router_;
};

std::vector<std::string_view> Levels(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(kSep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  const auto f = Levels(filter), t = Levels(topic);
  // Wildcards do not reach the broker's own "$" topics.
  if (!topic.empty() && topic[0] == '$' && !f[0].empty() && (f[0] == "+" || f[0] == "#")) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;  // also matches the parent level: "a/#" takes "a"
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

void OnConnectionLost(const std::string& cause) {
  // paho often gives no text; the line still says what happened.
  logger::Fatalf(kLost, cause.empty() ? std::string("connection lost") : cause);
}

std::shared_ptr<MQ> NewMQTT(std::shared_ptr<::mqtt::async_client> client) {
  return std::make_shared<MQTTImpl>(std::move(client));
}

init::Opened<std::shared_ptr<MQ>> OpenMQTT(const config::MQTT& c, const MQTTOptions& o) {
  // paho reports a host that does not resolve as a bare "MQTT error [-1]", and the tunnel's
  // dial as any refused one: the lookup is made first, so that its error says what failed.
  if (auto found = LookUp(c.Host, c.Port); !found)
    return {.client = nullptr, .cleanup = nullptr, .error = errors::Errorf(kErrCreate, found.error())};
  // Brokers are dialled directly, as every other store and broker is, whatever proxy
  // the environment names for HTTP (see direct_tunnel.h).
  std::unique_ptr<DirectTunnel> tunnel;
  if (PahoTakesEnvironmentProxy()) {
    auto started = DirectTunnel::Start(c.Host, c.Port);
    if (!started) return {.client = nullptr, .cleanup = nullptr, .error = errors::Errorf(kErrCreate, started.error())};
    tunnel = std::move(*started);
  }
  std::shared_ptr<::mqtt::async_client> client;
  auto r = Try([&] {
    // No client id: with a clean session the broker assigns one. No
    // persistence object: messages in flight are kept in memory.
    client = std::make_shared<::mqtt::async_client>(c.DNS(), "", static_cast<::mqtt::iclient_persistence*>(nullptr));
    client->set_connection_lost_handler(OnConnectionLost);
    ::mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);  // exactly 3.1.1: no fall-back to 3.1
    opts.set_clean_session(true);
    opts.set_automatic_reconnect(o.min_reconnect_pause, o.max_reconnect_pause);
    opts.set_user_name(c.Username);
    opts.set_password(c.Password);
    opts.set_connect_timeout(o.connect_timeout);
    opts.set_keep_alive_interval(o.keep_alive);
    // The tunnel serves this one connection: a lost connection ends the process (the
    // connection-lost callback starts before paho's first reconnection, a second or more
    // later), so paho never dials it again.
    if (tunnel) opts.set_http_proxy(tunnel->url());
    client->connect(opts)->wait();
  });
  if (!r) return {.client = nullptr, .cleanup = nullptr, .error = errors::Errorf(kErrCreate, r.error())};
  auto mq = std::make_shared<MQTTImpl>(client, std::move(tunnel));
  return {.client = mq,
          .cleanup = [mq, quiesce = static_cast<int>(o.quiesce.count())] { mq->Disconnect(quiesce); },
          .error = std::nullopt};
}

}  // namespace dravik::service::mq::internal
