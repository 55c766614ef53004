// The message-queue connector: the MQ interface over MQTT 3.1.1 or AMQP 0-9-1,
// NewMQ that opens the broker connection the settings select, and the topic
// helpers both protocols share. NewMQ's caller owns the MQ and its clean-up;
// every MQ method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/connector.h"

namespace dravik::service::mq {

// Called per message with the MQTT topic or AMQP routing key, that topic split
// as Consume's splitN says, and the payload bytes. MQTT may call it from several
// threads at once; it must not throw.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  // Subscribes to the topic made of `topicParams` and calls `handler` per
  // message with at most `splitN` parts (negative: all; 0: none).
  virtual Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               Handler handler) = 0;
  // Sends `payload` on the topic made of `topicParams`.
  virtual Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParams,
                               const std::string& payload) = 0;
  // Stops a subscription to the topic made of `topicParams`.
  virtual Result<void> UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) = 0;
};

// The context keys (texts) under which the AMQP side finds its exchange and
// queue names; the values must be std::string.
inline constexpr std::string_view kExchangeKey = "exchange";
inline constexpr std::string_view kQueueKey = "queue";

// True when `mqType` upper-cased is exactly "RABBIT" (AMQP); otherwise MQTT.
bool SelectsAMQP(std::string_view mqType);

// `topic` split at `sep` into at most `n` parts, the last keeping the rest;
// n == 0 gives none, n < 0 splits at every separator.
std::vector<std::string> SplitN(std::string_view topic, char sep, int n);

// `parts` joined with `sep`.
std::string Join(const std::vector<std::string>& parts, char sep);

// Connects to the broker that `cfg.MQType` selects. On failure the MQ and the
// clean-up are empty and the error is "创建AMQP客户端错误: %+v" or
// "创建MQTT客户端错误: %+v".
init::Opened<std::shared_ptr<MQ>> NewMQ(const config::MQ& cfg, const config::MQTT& mqttCfg,
                                        const config::RabbitMQ& rabbitCfg);

}  // namespace dravik::service::mq
