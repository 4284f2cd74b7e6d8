// The process-wide logger. A record is one line: local date with slashes,
// local time, the message, a line break. It goes to the log file first (when
// one is set) and then to the console error stream, whose errors are ignored.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace kp::log {

// Sets the file that receives records (nullptr: console error stream only).
// The logger does not own the file; the caller closes it after the last record.
void setFile(os::AppendFile* file);

// Writes one record.
void write(std::string_view message);

// Formats the record text for the given local time (exposed for tests).
std::string formatRecord(std::time_t when, std::string_view message);

// Turns the console copy of records off and on again (tests that log a lot).
void setConsoleEnabled(bool enabled);

// Every record also goes to the observer while it is set (tests).
void setObserver(std::function<void(std::string_view)> observer);

}  // namespace kp::log

namespace kp {

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log::write(fmt::format(f, std::forward<Args>(args)...));
}

inline void logLine(std::string_view message) { log::write(message); }

}  // namespace kp
