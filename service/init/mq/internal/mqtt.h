// The MQTT side of mq: the options of the paho async client, the connector and
// the `mqtt` implementation of MQ. Internal to mq and its tests. Everything
// here may be called from any thread; message callbacks run on paho's threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/config.h"
#include "service/init/connector.h"
#include "service/init/mq/mq.h"

namespace mqtt {
class async_client;
}

namespace dravik::service::mq::internal {

struct MQTTOptions {
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds min_reconnect_pause{1};
  std::chrono::seconds max_reconnect_pause{600};  // 10 minutes
  std::chrono::milliseconds quiesce{250};         // the clean-up's disconnect
};

// Whether an MQTT topic filter (with "+" and "#") matches `topic`.
bool TopicMatches(std::string_view filter, std::string_view topic);

// The connection-lost callback: "MQTT Lost错误: %s" at fatal level, which ends
// the process.
[[noreturn]] void OnConnectionLost(const std::string& cause);

// Wraps a connected client; the MQ takes over its message callback.
std::shared_ptr<MQ> NewMQTT(std::shared_ptr<::mqtt::async_client> client);

// The MQTT branch of NewMQ.
init::Opened<std::shared_ptr<MQ>> OpenMQTT(const config::MQTT& c, const MQTTOptions& o = {});

}  // namespace dravik::service::mq::internal
