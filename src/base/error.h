// Errors are values: a failed operation returns an Error with its message;
// nothing throws across module boundaries. Most errors only carry their
// message; those that callers act on carry a kind (and what goes with it).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kp {

// What went wrong, where a caller decides by it.
enum class ErrorKind {
  Other,
  // The connection failed or broke off: the same request may succeed later.
  Network,
  // The server replied with a status other than the one wanted (httpStatus).
  HttpStatus,
  // A text is not the JSON expected (a reply's text: httpStatus is its status).
  Parse,
  // A downloaded file's digest differs from the announced one.
  Checksum,
  // Refused for want of room on the disk (roomNeeded).
  NoRoom,
  // The download window closed during the transfer; the partial file stays.
  WindowClosed,
  // The file does not exist (or its name cannot name one).
  NotFound,
  // The path names a folder, a link or a special file, not a regular file.
  NotRegular,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  // The HTTP status of the reply the error came from (0: there was none).
  int httpStatus = 0;
  // NoRoom: what the file needs beyond the reserve (0: not known).
  int64_t roomNeeded = 0;

  static Error of(ErrorKind kind, std::string message) { return {std::move(message), kind}; }
  // A reply with an unwanted status.
  static Error http(int status, std::string message) {
    return {std::move(message), ErrorKind::HttpStatus, status};
  }
  static Error noRoom(int64_t needed, std::string message) {
    return {std::move(message), ErrorKind::NoRoom, 0, needed};
  }
  bool is(ErrorKind k) const { return kind == k; }
};

// Result<T>: either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Status: success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)), failed_(true) {}
  static Status success() { return {}; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  const std::string& message() const { return err_.message; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace kp
