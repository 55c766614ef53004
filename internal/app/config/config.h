// The program's configuration: the record `Config`, the process-wide pointer
// `C`, the once-only loader `MustLoad` and `PrintWithJSON`. Loaded on the main
// thread before any other thread exists; read by every thread afterwards.
#pragma once

#include <string>
#include <vector>

#include "service/api/client.h"
#include "service/config/config.h"
#include "service/errors/errors.h"

namespace dravik::internal::app::config {

namespace sc = service::config;

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  sc::Log Log;
  sc::Mongo Mongo;
  sc::Influx Influx;
  sc::Redis Redis;
  sc::HTTP HTTP;
  sc::Root Root;
  sc::CORS CORS;
  sc::GZIP GZIP;
  sc::RateLimiter RateLimiter;
  sc::MQ MQ;
  sc::MQTT MQTT;
  sc::RabbitMQ RabbitMQ;
  sc::JWTAuth JWTAuth;
  service::api::Config API;
  sc::Zeebe Zeebe;

  static constexpr auto Fields() {
    using service::json::F;
    return std::make_tuple(F("RunMode", &Config::RunMode), F("PrintConfig", &Config::PrintConfig),
                           F("Swagger", &Config::Swagger), F("FileServer", &Config::FileServer), F("SVG", &Config::SVG),
                           F("Log", &Config::Log), F("Mongo", &Config::Mongo), F("Influx", &Config::Influx),
                           F("Redis", &Config::Redis), F("HTTP", &Config::HTTP), F("Root", &Config::Root),
                           F("CORS", &Config::CORS), F("GZIP", &Config::GZIP), F("RateLimiter", &Config::RateLimiter),
                           F("MQ", &Config::MQ), F("MQTT", &Config::MQTT), F("RabbitMQ", &Config::RabbitMQ),
                           F("JWTAuth", &Config::JWTAuth), F("API", &Config::API), F("Zeebe", &Config::Zeebe));
  }

  // True when RunMode is exactly "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The loaded configuration; empty until MustLoad has run.
extern const Config* const C;

// Loads the configuration into C, once: later calls return at once. Every
// failure writes its line to standard error and ends the process (status 1).
void MustLoad(const std::vector<std::string>& paths);

// Prints C as indented JSON with its secrets masked when PrintConfig is set.
void PrintWithJSON();

// The loading itself, for MustLoad and the tests: the error text is the whole
// line that MustLoad writes.
service::Result<Config> Load(const std::vector<std::string>& paths);
// The text that PrintWithJSON writes.
std::string PrintText(const Config& c);

}  // namespace dravik::internal::app::config
