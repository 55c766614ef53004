// The settings records that make up the sections of a service's
// configuration, the library's complete record `Config` and the connection
// string builders. Records are plain values, filled once at start-up and then
// only read, from any thread. JSON keys and configuration keys are the field
// names themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/util/json/record.h"

namespace dravik::service::config {

using json::F;
using json::kSecret;
using json::kSecretURI;

// Names the target of a log hook.
struct LogHook {
  // Held as text and compared exactly, so case matters: "Mongo" answers false to IsMongo, and any
  // value other than the two names answers false to both checks.
  std::string value;

  bool IsMongo() const { return value == "mongo"; }
  bool IsRelationalDB() const { return value == "relationaldb"; }
  // The defaulted equality compares the single value member.
  friend bool operator==(const LogHook&, const LogHook&) = default;
};

// Log section. Every number starts at 0 and stays there when its key is absent, as the decode test
// shows for Level.
struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  // Unsigned, unlike the other counts in this section, so a negative RotationCount cannot be held.
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  // Decoded from an array of strings; the test compares such a list directly with a
  // std::vector<std::string>.
  json::List<std::string> HookLevels;
  std::string Hook;  // a LogHook
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
  // Returns one F entry for each of the thirteen members, in declaration order. A member added to
  // the struct needs its own entry here to be listed.
  static constexpr auto Fields() {
    return std::make_tuple(F("Level", &Log::Level), F("Format", &Log::Format), F("Output", &Log::Output),
                           F("OutputFile", &Log::OutputFile), F("MaxAge", &Log::MaxAge),
                           F("RotationTime", &Log::RotationTime), F("RotationSize", &Log::RotationSize),
                           F("RotationCount", &Log::RotationCount), F("EnableHook", &Log::EnableHook),
                           F("HookLevels", &Log::HookLevels), F("Hook", &Log::Hook),
                           F("HookMaxThread", &Log::HookMaxThread), F("HookMaxBuffer", &Log::HookMaxBuffer));
  }
};

// Mongo section. Addr is the one field here flagged kSecretURI instead of kSecret.
struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  // Both intervals are 16-bit unsigned, so they hold only 0 to 65535.
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("Addr", &Mongo::Addr, kSecretURI), F("DBName", &Mongo::DBName),
                           F("PoolSize", &Mongo::PoolSize), F("HeartbeatInterval", &Mongo::HeartbeatInterval),
                           F("MaxConnIdleTime", &Mongo::MaxConnIdleTime));
  }
};

struct Redis {
  std::string Type;
  json::List<std::string> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
  static constexpr auto Fields() {
    // Only Password carries the kSecret flag; Addrs is a string list decoded from an array.
    return std::make_tuple(F("Type", &Redis::Type), F("Addrs", &Redis::Addrs), F("Password", &Redis::Password, kSecret),
                           F("PoolSize", &Redis::PoolSize));
  }
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
  static constexpr auto Fields() {
    return std::make_tuple(F("MQType", &MQ::MQType), F("TopicPrefix", &MQ::TopicPrefix));
  }
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    return std::make_tuple(F("Host", &MQTT::Host), F("Port", &MQTT::Port), F("Username", &MQTT::Username),
                           F("Password", &MQTT::Password, kSecret));
  }
  // "tcp://%s:%d"
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  static constexpr auto Fields() {
    return std::make_tuple(F("Host", &RabbitMQ::Host), F("Port", &RabbitMQ::Port), F("Username", &RabbitMQ::Username),
                           F("Password", &RabbitMQ::Password, kSecret), F("VHost", &RabbitMQ::VHost),
                           F("Exchange", &RabbitMQ::Exchange), F("Queue", &RabbitMQ::Queue));
  }
  // "amqp://%s:%s@%s:%d/%s"
  std::string DNS() const;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  static constexpr auto Fields() {
    return std::make_tuple(F("GatewayAddress", &Zeebe::GatewayAddress),
                           F("UsePlaintextConnection", &Zeebe::UsePlaintextConnection));
  }
};

// HTTP section. Port, the timeout and the length limits are signed 64-bit values that start at 0.
struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  // Declared with a default of 4096 that loading does not apply: absent reads as 0.
  int64_t MaxLoggerLength = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("Host", &HTTP::Host), F("Port", &HTTP::Port), F("CertFile", &HTTP::CertFile),
                           F("KeyFile", &HTTP::KeyFile), F("ShutdownTimeout", &HTTP::ShutdownTimeout),
                           F("MaxContentLength", &HTTP::MaxContentLength),
                           F("MaxLoggerLength", &HTTP::MaxLoggerLength));
  }
};

struct Root {
  std::string UserName;
  static constexpr auto Fields() { return std::make_tuple(F("UserName", &Root::UserName)); }
};

// CORS section: three string lists, two flags and MaxAge, a plain integer whose unit is not fixed
// here.
struct CORS {
  bool Enable = false;
  json::List<std::string> AllowOrigins;
  json::List<std::string> AllowMethods;
  json::List<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("Enable", &CORS::Enable), F("AllowOrigins", &CORS::AllowOrigins),
                           F("AllowMethods", &CORS::AllowMethods), F("AllowHeaders", &CORS::AllowHeaders),
                           F("AllowCredentials", &CORS::AllowCredentials), F("MaxAge", &CORS::MaxAge));
  }
};

struct GZIP {
  bool Enable = false;
  // The configuration key is this member's exact text, so a file must use this spelling for the
  // list to be read.
  json::List<std::string> ExcludedExtentions;
  json::List<std::string> ExcludedPaths;
  static constexpr auto Fields() {
    return std::make_tuple(F("Enable", &GZIP::Enable), F("ExcludedExtentions", &GZIP::ExcludedExtentions),
                           F("ExcludedPaths", &GZIP::ExcludedPaths));
  }
};

// RateLimiter, JWTAuth and Captcha each carry their own RedisDB number, read independently of the
// Redis section.
struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("Enable", &RateLimiter::Enable), F("Count", &RateLimiter::Count),
                           F("RedisDB", &RateLimiter::RedisDB));
  }
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  static constexpr auto Fields() {
    // SigningKey is the only secret-flagged member of JWTAuth. Expired is a plain integer that
    // starts at 0.
    return std::make_tuple(F("Enable", &JWTAuth::Enable), F("SigningMethod", &JWTAuth::SigningMethod),
                           F("SigningKey", &JWTAuth::SigningKey, kSecret), F("Expired", &JWTAuth::Expired),
                           F("Store", &JWTAuth::Store), F("FilePath", &JWTAuth::FilePath),
                           F("RedisDB", &JWTAuth::RedisDB), F("RedisPrefix", &JWTAuth::RedisPrefix));
  }
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  // Optional, so an absent key leaves it empty and can be told apart from an explicit 0, unlike
  // the TSDB-wide Timeout.
  std::optional<int64_t> Timeout;
  static constexpr auto Fields() {
    return std::make_tuple(F("Protocol", &Influx::Protocol), F("Addr", &Influx::Addr), F("Username", &Influx::Username),
                           F("Password", &Influx::Password, kSecret), F("Timeout", &Influx::Timeout));
  }
};

struct Captcha {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  static constexpr auto Fields() {
    return std::make_tuple(F("Store", &Captcha::Store), F("Length", &Captcha::Length), F("Width", &Captcha::Width),
                           F("Height", &Captcha::Height), F("RedisDB", &Captcha::RedisDB),
                           F("RedisPrefix", &Captcha::RedisPrefix));
  }
};

struct Influx2 {
  // Six text members declared on one line; each still needs its own F entry below.
  std::string Addr, Token, Org, Bucket, Username, Password;
  // Every numeric and flag member of Influx2 is optional, so a missing key leaves it empty rather
  // than 0 or false.
  std::optional<uint64_t> Timeout;
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel, MaxRetries, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout, DialTimeout,
      TLSHandshakeTimeout;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("Addr", &Influx2::Addr), F("Token", &Influx2::Token), F("Org", &Influx2::Org), F("Bucket", &Influx2::Bucket),
        F("Username", &Influx2::Username), F("Password", &Influx2::Password), F("Timeout", &Influx2::Timeout),
        F("UseGZip", &Influx2::UseGZip), F("LogLevel", &Influx2::LogLevel), F("MaxRetries", &Influx2::MaxRetries),
        F("MaxIdleConns", &Influx2::MaxIdleConns), F("MaxIdleConnsPerHost", &Influx2::MaxIdleConnsPerHost),
        F("IdleConnTimeout", &Influx2::IdleConnTimeout), F("DialTimeout", &Influx2::DialTimeout),
        F("TLSHandshakeTimeout", &Influx2::TLSHandshakeTimeout));
  }
};

struct Taos {
  std::string Addr;
  int64_t MaxConn = 0;
  static constexpr auto Fields() { return std::make_tuple(F("Addr", &Taos::Addr), F("MaxConn", &Taos::MaxConn)); }
};

// TSDB section. It nests one record per backend, each read from its own sub-key, such as Influx2
// under TSDB.
struct TSDB {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  // Qualified with config:: because the member reuses its type's name; an unqualified name would
  // change meaning within the class, which C++ does not allow.
  config::Influx Influx;
  config::Influx2 Influx2;
  config::Taos Taos;
  static constexpr auto Fields() {
    return std::make_tuple(F("DBType", &TSDB::DBType), F("DBName", &TSDB::DBName), F("Timeout", &TSDB::Timeout),
                           F("Influx", &TSDB::Influx), F("Influx2", &TSDB::Influx2), F("Taos", &TSDB::Taos));
  }
};

// DSN() appends Parameters after '?' as given. For example, db, 3306, u, p, x and a=1 give
// u:p@tcp(db:3306)/x?a=1.
struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  static constexpr auto Fields() {
    return std::make_tuple(F("Host", &MySQL::Host), F("Port", &MySQL::Port), F("User", &MySQL::User),
                           F("Password", &MySQL::Password, kSecret), F("DBName", &MySQL::DBName),
                           F("Parameters", &MySQL::Parameters));
  }
  // "%s:%s@tcp(%s:%d)/%s?%s"
  std::string DSN() const;
};

// DSN() writes the six members as blank-separated key=value pairs in a fixed order, with SSLMode
// last.
struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  static constexpr auto Fields() {
    return std::make_tuple(F("Host", &Postgres::Host), F("Port", &Postgres::Port), F("User", &Postgres::User),
                           F("Password", &Postgres::Password, kSecret), F("DBName", &Postgres::DBName),
                           F("SSLMode", &Postgres::SSLMode));
  }
  // "host=%s port=%d user=%s dbname=%s password=%s sslmode=%s"
  std::string DSN() const;
};

struct Sqlite3 {
  std::string Path;
  static constexpr auto Fields() { return std::make_tuple(F("Path", &Sqlite3::Path)); }
  // Returns Path unchanged, so an empty Path gives an empty DSN.
  std::string DSN() const { return Path; }
};

// Nests its own MySQL, Postgres and Sqlite3 records, read from keys under RelationalDB. They are
// separate from Config's top-level records of the same types.
struct RelationalDB {
  bool Debug = false;
  std::string DBType;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  static constexpr auto Fields() {
    return std::make_tuple(F("Debug", &RelationalDB::Debug), F("DBType", &RelationalDB::DBType),
                           F("MaxLifetime", &RelationalDB::MaxLifetime), F("MaxOpenConns", &RelationalDB::MaxOpenConns),
                           F("MaxIdleConns", &RelationalDB::MaxIdleConns), F("TablePrefix", &RelationalDB::TablePrefix),
                           F("EnableAutoMigrate", &RelationalDB::EnableAutoMigrate), F("MySQL", &RelationalDB::MySQL),
                           F("Postgres", &RelationalDB::Postgres), F("Sqlite3", &RelationalDB::Sqlite3));
  }
};

struct ApiGateway {
  std::string Host;
  int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
  static constexpr auto Fields() {
    return std::make_tuple(F("Host", &ApiGateway::Host), F("Port", &ApiGateway::Port), F("AppKey", &ApiGateway::AppKey),
                           F("AppSecret", &ApiGateway::AppSecret));
  }
};

struct Minio {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  // The configuration key is this member's exact text, including its letter case.
  bool UseSSl = false;
  int64_t ExpireIn = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("Endpoint", &Minio::Endpoint), F("AccessKeyID", &Minio::AccessKeyID),
                           F("SecretAccessKey", &Minio::SecretAccessKey), F("UseSSl", &Minio::UseSSl),
                           F("ExpireIn", &Minio::ExpireIn));
  }
};

// The library's complete configuration record.
struct Config {
  // Config has 24 members, each listed once in Fields() below under its own name.
  std::string RunMode;
  bool Swagger = false;
  bool PrintConfig = false;
  config::HTTP HTTP;
  config::Log Log;
  config::Root Root;
  config::JWTAuth JWTAuth;
  config::Captcha Captcha;
  config::RateLimiter RateLimiter;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Redis Redis;
  config::Mongo Mongo;
  config::TSDB TSDB;
  config::RelationalDB RelationalDB;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::ApiGateway ApiGateway;
  config::Zeebe Zeebe;
  config::Minio Minio;
  // Nested records decode from objects under their section key; the decode test fills RunMode and
  // Redis from the lower-case keys runmode and redis.
  static constexpr auto Fields() {
    return std::make_tuple(
        F("RunMode", &Config::RunMode), F("Swagger", &Config::Swagger), F("PrintConfig", &Config::PrintConfig),
        F("HTTP", &Config::HTTP), F("Log", &Config::Log), F("Root", &Config::Root), F("JWTAuth", &Config::JWTAuth),
        F("Captcha", &Config::Captcha), F("RateLimiter", &Config::RateLimiter), F("CORS", &Config::CORS),
        F("GZIP", &Config::GZIP), F("Redis", &Config::Redis), F("Mongo", &Config::Mongo), F("TSDB", &Config::TSDB),
        F("RelationalDB", &Config::RelationalDB), F("MySQL", &Config::MySQL), F("Postgres", &Config::Postgres),
        F("Sqlite3", &Config::Sqlite3), F("MQ", &Config::MQ), F("MQTT", &Config::MQTT),
        F("RabbitMQ", &Config::RabbitMQ), F("ApiGateway", &Config::ApiGateway), F("Zeebe", &Config::Zeebe),
        F("Minio", &Config::Minio));
  }
  // True when RunMode is exactly "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide library record; created empty and never filled here.
extern const Config* const C;

}  // namespace dravik::service::config
