// The route table of the local server: what a request asks for, the checks
// it must pass, and the replies of the handlers.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_reader.h"

namespace kp {
struct App;
}

namespace kp::localserver {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// A slice of an open file sent as the reply body instead of msg's body.
struct FileSlice {
  os::FileReader file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Reply {
  Response msg;  // status and headers; Content-Length is set by the server
  std::optional<FileSlice> file;
  std::function<void()> after;  // runs once the reply has been written (or failed)
};

enum class Route {
  Done, Index, Ping, State, Setup, Reset, Quit, Log, Bye, Media, Favicon, Diag, DiagJson
};

// Decided from the header alone, before any body is read.
struct Plan {
  Route route = Route::Done;
  std::optional<Reply> reply;  // Route::Done: the answer (refusal, redirect, …)
  size_t bodyLimit = 0;        // body bytes the handler reads
  std::string path;            // percent-decoded, clean
};

Plan planRequest(const RequestHeader& req, uint16_t port);

struct Context {
  App& app;
  // Calls the worker's stop function 200 ms from now, on a task of its own.
  std::function<void()> scheduleQuit;
};

// Runs the handler of a planned request; body holds at most plan.bodyLimit bytes.
Reply handleRequest(Plan& plan, const RequestHeader& req, std::string_view body, Context& ctx);

// A plain-text error reply: the message and a line feed.
Reply errorReply(http::status status, std::string_view message);

// Whether a Host value names this machine's loopback interface with the port.
bool loopbackHost(std::string_view host, uint16_t port);

// Removes "." and ".." elements and doubled slashes; keeps a trailing slash.
std::string cleanPath(std::string_view path);

}  // namespace kp::localserver
