// The logger's vocabulary and its two line formats: level numbers and names,
// entry fields, the entry time, and the text and JSON lines. Pure functions of
// their arguments (the time is shown in the process's local zone); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dravik::service::logger {

// A level number: an entry is written when its level is at most the logger's.
using Level = int64_t;
inline constexpr Level PanicLevel = 0;
inline constexpr Level FatalLevel = 1;
inline constexpr Level ErrorLevel = 2;
inline constexpr Level WarnLevel = 3;
inline constexpr Level InfoLevel = 4;
inline constexpr Level DebugLevel = 5;
inline constexpr Level TraceLevel = 6;

// The name of a level in lines ("panic" ... "trace"), "unknown" outside 0..6.
std::string_view LevelName(Level level);

// An entry's fields: text keys with text values, kept in ascending byte order.
using Fields = std::map<std::string, std::string>;

// The keys that every line writes itself; a field of one of these names is
// renamed "fields.<name>" so that it cannot hide or double them.
inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kLevelKey = "level";
inline constexpr std::string_view kMsgKey = "msg";
void AddField(Fields& fields, std::string key, std::string value);

// The calendar fields of `t` in the process's local zone, whole seconds.
std::tm LocalTime(std::chrono::system_clock::time_point t);

// Local time as "2006-01-02T15:04:05+08:00", "Z" for a zero offset, no fraction.
std::string FormatTime(std::chrono::system_clock::time_point t);

// One entry as it reaches a formatter.
struct Line {
  std::chrono::system_clock::time_point time;
  Level level = InfoLevel;
  std::string_view msg;
  const Fields* fields = nullptr;  // null for none
};

// key=value pairs: time, level, msg (left out when empty), then the fields;
// a value with any character outside [A-Za-z0-9-._/@^+] is quoted.
std::string TextLine(const Line& line);
// One JSON object: level, msg, time and the fields, keys sorted.
Result<std::string> JSONLine(const Line& line);

}  // namespace dravik::service::logger
