// What the worker's loops and guards did last, kept for the technician's
// page: the last state report and update check with their results, and the
// last actions of the guards (a bounded list, oldest dropped first).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kp {

struct ActivityEntry {
  std::chrono::system_clock::time_point at;
  std::string text;
};

// Has its own lock; never taken together with App::mu.
class Activity {
 public:
  // Guard actions kept; older ones are dropped.
  static constexpr size_t kGuardActions = 50;

  void noteReport(std::chrono::system_clock::time_point at, std::string result);
  void noteUpdateCheck(std::chrono::system_clock::time_point at, std::string result);
  // One line saying what a guard did and why (the same words it logged).
  void noteGuard(std::chrono::system_clock::time_point at, std::string line);

  struct Snapshot {
    std::optional<ActivityEntry> report;
    std::optional<ActivityEntry> updateCheck;
    std::vector<ActivityEntry> guards;  // oldest first
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::optional<ActivityEntry> report_;
  std::optional<ActivityEntry> updateCheck_;
  std::deque<ActivityEntry> guards_;
};

}  // namespace kp
