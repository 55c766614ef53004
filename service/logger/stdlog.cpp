/*
 * Builds plain log lines, a local timestamp then the message, and writes each one whole through
 * the logger's writer under its lock.
 */
#include "service/logger/stdlog.h"

namespace dravik::service::logger {

std::string StdLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  const std::tm tm = LocalTime(t);
  // tm_year counts from 1900 and tm_mon from zero, so June 2021 is stored as 121 and 5.
  std::string out = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
  out.append(msg);
  if (msg.empty() || msg.back() != '\n') out += '\n';
  return out;
}

void StdLogger::Output(std::string_view msg) {
  sync::MutexLock lock(mu_);
  (void)out_->Write(StdLine(clock_.Wall(), msg));
}

StdLogger& StdLog() {
  static auto* l = new StdLogger(Stderr(), clock::RealClock());
  return *l;
}

}  // namespace dravik::service::logger
