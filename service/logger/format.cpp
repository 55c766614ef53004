/*
 * Turns a log entry into one text line of key=value pairs or one JSON object, and provides the
 * level names, field insertion and local-time formatting that both formats share. TextLine writes
 * time, level and msg first and quotes any value that holds a character outside a small plain set.
 * JSONLine builds the same keys into an object and relies on AddField having renamed any field
 * called time, level or msg. Both formats show times through LocalTime, in the process's zone.
 */
#include "service/logger/format.h"

#include <cstdlib>

#include "service/util/json/json.h"
#include "service/util/sprintf/sprintf.h"

namespace dravik::service::logger {
namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// An empty value passes this check and is written as `key=` with nothing after it. Any byte at
// 0x80 or above is not plain, so it is quoted.
bool NeedsQuoting(std::string_view s) {
  for (const char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  // The space goes before every pair except the first, so a line never starts with a space.
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  // kLevelNames holds seven names, so any level outside 0..6 must be caught before indexing.
  if (level < PanicLevel || level > TraceLevel) return "unknown";
  return kLevelNames[level];
}

void AddField(Fields& fields, std::string key, std::string value) {
  // A field called time becomes fields.time. A second AddField with the same key replaces the
  // earlier value.
  if (key == kTimeKey || key == kLevelKey || key == kMsgKey) key.insert(0, "fields.");
  fields.insert_or_assign(std::move(key), std::move(value));
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  // floor, not a cast: an instant before 1970 belongs to the earlier second.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  // localtime_r fills the caller's tm instead of localtime's shared static buffer, so concurrent
  // callers do not overwrite each other's result.
  localtime_r(&secs, &tm);
  return tm;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTime(t);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC: 28 800 gives 480 minutes, written +08:00, and −12 600 gives
  // −210, written −03:30.
  const long offset_min = tm.tm_gmtoff / 60;  // seconds of an offset are not shown
  if (offset_min == 0) {
    out += 'Z';
  } else {
    out += Sprintf("%c%02d:%02d", offset_min < 0 ? '-' : '+', std::labs(offset_min) / 60, std::labs(offset_min) % 60);
  }
  return out;
}

std::string TextLine(const Line& line) {
  std::string out;
  AppendPair(out, kTimeKey, FormatTime(line.time));
  AppendPair(out, kLevelKey, LevelName(line.level));
  if (!line.msg.empty()) AppendPair(out, kMsgKey, line.msg);
  if (line.fields != nullptr) {
    for (const auto& [k, v] : *line.fields) AppendPair(out, k, v);
  }
  out += '\n';
  return out;
}

Result<std::string> JSONLine(const Line& line) {
  json::Object o;
  // Three fixed keys plus one per field.
  o.Reserve(3 + (line.fields ? line.fields->size() : 0));
  o.AppendUnique(std::string(kLevelKey), LevelName(line.level));
  o.AppendUnique(std::string(kMsgKey), line.msg);
  o.AppendUnique(std::string(kTimeKey), FormatTime(line.time));
  if (line.fields != nullptr) {
    // AddField keeps field keys apart from the three above.
    for (const auto& [k, v] : *line.fields) o.Set(k, v);
  }
  auto text = json::Marshal(o);
  // A marshal error is returned as it is, with no newline added.
  if (!text) return text;
  *text += '\n';
  return text;
}

}  // namespace dravik::service::logger
