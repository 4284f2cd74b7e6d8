// Collects the log records written while it lives, as their message texts
// (without the date, time and line break). The console copy of the records is
// off meanwhile.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace kp::testing {

class LogCapture {
 public:
  LogCapture() {
    log::setConsoleEnabled(false);
    log::setObserver([this](std::string_view record) {
      // "YYYY/MM/DD HH:MM:SS " precedes the message.
      if (record.size() >= 20) record.remove_prefix(20);
      while (!record.empty() && (record.back() == '\n' || record.back() == '\r'))
        record.remove_suffix(1);
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(record);
    });
  }
  ~LogCapture() {
    log::setObserver(nullptr);
    log::setConsoleEnabled(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Whether a line is exactly the text.
  // Every line captured so far, one per line, for a failure's message.
  std::string text() {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }
  bool has(std::string_view line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool anyStartsWith(std::string_view prefix) {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Lines that contain the text.
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kp::testing
