/*
 * Builds the connection strings declared in the settings records by formatting their fields with
 * Sprintf. Also defines the process-wide pointer C, which points at an empty Config that nothing
 * here fills.
 */
#include "service/config/config.h"

#include "service/util/sprintf/sprintf.h"

namespace dravik::service::config {

namespace {
const Config kEmpty;
}  // namespace

const Config* const C = &kEmpty;

std::string MQTT::DNS() const { return Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQ::DNS() const { return Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost); }

std::string MySQL::DSN() const {
  return Sprintf("%s:%s@tcp(%s:%d)/%s?%s", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return Sprintf("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", Host, Port, User, DBName, Password,
                 SSLMode);
}

}  // namespace dravik::service::config
