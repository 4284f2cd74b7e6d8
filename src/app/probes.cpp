/*
 * Probes and controls a player's worker from outside, through its loopback port, and starts
 * detached processes. ping and pingVersion share one request and differ in what they read from the
 * answer. waitStopped polls portBusy, which tries to claim the port itself and falls back on a
 * real connection when the system's refusal is ambiguous.
 */
#include "app/probes.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <thread>

#include "app/options.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/listen_socket.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/process.h"

namespace kp {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The cast keeps only the low 16 bits: 70000 would become 4464. That is why portBusy checks the
// range before it gets here.
tcp::endpoint loopback(int64_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
}

}  // namespace

bool somethingListens(int64_t port) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  bool connected = false;
  sock.async_connect(loopback(port), [&](const boost::system::error_code& ec) { connected = !ec; });
  // Returns as soon as the connection succeeds or fails. After a full second without an outcome
  // the handler has not run, and connected is still false.
  ioc.run_for(std::chrono::seconds(1));
  boost::system::error_code ignored;
  sock.close(ignored);
  return connected;
}

bool sameFile(const std::string& a, const std::string& b) { return os::sameFile(a, b); }

bool isInstalledCopy(const std::string& exe, const std::string& dataDir) {
  if (exe.empty()) return false;
  return sameFile(exe, joinPath(joinPath(dataDir, "app"), names::kExeName));
}

namespace {

constexpr std::string_view kPingWord = "kovalendra-player";

// The body of a player's answer to GET /ping (its first 64 bytes).
std::optional<std::string> pingBody(int64_t port) {
  http::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  http::Response res;
  std::string body;
  if (!http::fetch(http::Client::Short, req, std::stop_token{}, &res, &body, 64)) return std::nullopt;
  if (res.status != 200 || body.compare(0, kPingWord.size(), kPingWord) != 0) return std::nullopt;
  return body;
}

}  // namespace

bool ping(int64_t port) { return pingBody(port).has_value(); }

std::string pingVersion(int64_t port) {
  auto body = pingBody(port);
  // The word takes 17 characters, so in "kovalendra-player 1.3.0" the space is at index 17 and the
  // version starts at 18. A body without that space still counts for ping but yields no version.
  if (!body || body->size() <= kPingWord.size() + 1 || (*body)[kPingWord.size()] != ' ') return {};
  return std::string(trimSpace(std::string_view(*body).substr(kPingWord.size() + 1)));
}

void requestQuit(int64_t port) {
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/quit";
  req.headers = {{"Content-Type", "application/json"}};  // no Origin: not a page
  req.body = "{}";
  http::Response res;
  (void)http::fetch(http::Client::Short, req, std::stop_token{}, &res, nullptr, 0);
}

bool portBusy(int64_t port) {
  if (port < 1 || port > 65535) return true;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return true;
  // The same claim the worker makes, minus exclusive use: where the system
  // still counts an earlier run's lingering connections against the bind,
  // only a listener that accepts connections makes the port busy.
  if (!os::prepareListenSocket(static_cast<uintptr_t>(acceptor.native_handle()), false))
    return true;
  acceptor.bind(loopback(port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Closing reports into its own variable, so that ec still holds the result of bind or listen for
  // the tests below.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (!ec) return false;
  if (ec != asio::error::address_in_use && ec != asio::error::access_denied) return true;
  return somethingListens(port);
}

bool waitStopped(int64_t port, std::chrono::milliseconds timeout, const ProbeTimings& t) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is tested only between steps: with 700 ms and steps of 300 ms the port is tried
  // at about 0, 300 and 600 ms, and the wait ends near 900.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!portBusy(port)) return true;
    std::this_thread::sleep_for(t.stoppedStep);
  }
  return false;
}

std::vector<std::string> dropResetArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Every spelling that the option parser reads as a reset: the bare name,
    // or any value it takes as true.
    auto opt = optionArg(a);
    // An unreadable value gives an empty optional, which does not equal true, so "-reset=yes" is
    // kept, as is "-reset=false".
    if (opt && opt->name == "reset" && (!opt->value || parseBoolOption(*opt->value) == true))
      continue;
    out.push_back(a);
  }
  return out;
}

Status spawn(const std::string& path, const std::vector<std::string>& args, const ProbeTimings& t) {
  Status last;
  for (int attempt = 0; attempt < t.spawnAttempts; ++attempt) {
    last = os::startDetached(path, args);
    // A Status converts to true on success, and {} is a success.
    if (last) return {};
    std::this_thread::sleep_for(t.spawnPause);
  }
  logf("не удалось запустить {}: {}", path, last.message());
  return last;
}

}  // namespace kp
