// The last bytes that a child process wrote to a stream, at most a fixed
// number: what a reader thread collects and others read at any time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace kp::os {

class OutputTail {
 public:
  explicit OutputTail(size_t limit) : limit_(limit) {}

  void append(const char* data, size_t n) {
    std::lock_guard lock(mu_);
    if (n >= limit_) {
      buf_.assign(data + (n - limit_), limit_);
      return;
    }
    buf_.append(data, n);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::string buf_;
};

}  // namespace kp::os
