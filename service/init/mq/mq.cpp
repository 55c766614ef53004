/*
 * Picks the broker protocol from the configured type and opens it, and provides the topic split
 * and join helpers that both protocols use.
 */
#include "service/init/mq/mq.h"

#include "service/init/mq/internal/mqtt.h"
#include "service/init/mq/internal/rabbit.h"
#include "service/util/strings/strings.h"

namespace dravik::service::mq {

bool SelectsAMQP(std::string_view mqType) { return strings::EqualFoldASCII(mqType, "RABBIT"); }

std::vector<std::string> SplitN(std::string_view topic, char sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  // The loop stops one cut short of n so the last part keeps the rest: with n = 2 on "a/b/c" it
  // cuts once, giving "a" and then "b/c"; a negative n cuts at every separator.
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    const size_t at = topic.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(topic.substr(0, at));
    topic.remove_prefix(at + 1);
  }
  parts.emplace_back(topic);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

init::Opened<std::shared_ptr<MQ>> NewMQ(const config::MQ& cfg, const config::MQTT& mqttCfg,
                                        const config::RabbitMQ& rabbitCfg) {
  // Any other type, the empty one included, falls through to MQTT.
  if (SelectsAMQP(cfg.MQType)) return internal::OpenRabbit(rabbitCfg);
  return internal::OpenMQTT(mqttCfg);
}

}  // namespace dravik::service::mq
