/*
 * Keeps the latest report, the latest update check and a bounded run of guard lines behind one
 * mutex; the first two are overwritten, guard lines are appended, and a snapshot copies all three
 * under one lock, so they belong to the same moment.
 */
#include "app/activity.h"

#include <utility>

namespace kp {

void Activity::noteReport(std::chrono::system_clock::time_point at, std::string result) {
  std::lock_guard<std::mutex> lk(mu_);
  report_ = ActivityEntry{at, std::move(result)};
}

void Activity::noteUpdateCheck(std::chrono::system_clock::time_point at, std::string result) {
  std::lock_guard<std::mutex> lk(mu_);
  updateCheck_ = ActivityEntry{at, std::move(result)};
}

void Activity::noteGuard(std::chrono::system_clock::time_point at, std::string line) {
  std::lock_guard<std::mutex> lk(mu_);
  guards_.push_back(ActivityEntry{at, std::move(line)});
  while (guards_.size() > kGuardActions) guards_.pop_front();
}

Activity::Snapshot Activity::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return Snapshot{report_, updateCheck_, {guards_.begin(), guards_.end()}};
}

}  // namespace kp
