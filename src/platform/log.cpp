#include "platform/log.h"

#include <chrono>
#include <mutex>

namespace kp::log {

namespace {

struct Logger {
  std::mutex mu;
  os::AppendFile* file = nullptr;
  std::function<void(std::string_view)> observer;
  bool console = true;
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: threads may log at exit
  return *l;
}

// A writer that passes the buffer on and reports success whatever happens:
// a windowed process usually has no console, and that must never fail a log write.
void quietWrite(const std::string& rec) { (void)os::writeStderr(rec.data(), rec.size()); }

}  // namespace

void setFile(os::AppendFile* file) {
  std::lock_guard<std::mutex> lk(logger().mu);
  logger().file = file;
}

void setConsoleEnabled(bool enabled) {
  std::lock_guard<std::mutex> lk(logger().mu);
  logger().console = enabled;
}

void setObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard<std::mutex> lk(logger().mu);
  logger().observer = std::move(observer);
}

std::string formatRecord(std::time_t when, std::string_view message) {
  std::tm tm = os::localTime(when);
  std::string rec = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  rec.append(message);
  if (message.empty() || message.back() != '\n') rec.push_back('\n');
  return rec;
}

void write(std::string_view message) {
  std::string rec = formatRecord(std::time(nullptr), message);
  Logger& l = logger();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.file) (void)l.file->write(rec.data(), rec.size());
  if (l.console) quietWrite(rec);
  if (l.observer) l.observer(rec);
}

}  // namespace kp::log
