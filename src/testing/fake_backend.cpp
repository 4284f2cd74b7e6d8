#include "testing/fake_backend.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "platform/inherit.h"

namespace kp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::map<std::string, std::string> parseForm(std::string_view body) {
  auto dec = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        int v = 0;
        auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        if (r.ec == std::errc()) {
          out += static_cast<char>(v);
          i += 2;
        } else {
          out += s[i];
        }
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? body.npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out[dec(pair.substr(0, eq))] = dec(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

namespace {

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Reply serveBytes(const std::string& data, const RecordedRequest& req) {
  Reply r;
  r.headers.push_back({"Content-Type", "video/mp4"});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  auto range = req.header("Range");
  if (!range || range->rfind("bytes=", 0) != 0) {
    r.body = data;
    return r;
  }
  int64_t from = 0;
  std::string_view first = std::string_view(*range).substr(6);
  auto res = std::from_chars(first.data(), first.data() + first.size(), from);
  if (res.ec != std::errc() || from < 0) {
    r.body = data;
    return r;
  }
  int64_t size = static_cast<int64_t>(data.size());
  if (from >= size) {
    r.status = 416;
    r.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return r;
  }
  r.status = 206;
  r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                            std::to_string(size)});
  r.body = data.substr(static_cast<size_t>(from));
  return r;
}

struct FakeBackend::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::mutex mu;
  std::vector<std::weak_ptr<tcp::socket>> sockets;
};

FakeBackend::FakeBackend(uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  if (port != 0) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // A player started by a test must not hold this port open.
  os::keepFromChildren(static_cast<uintptr_t>(impl_->acceptor.native_handle()));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeBackend::~FakeBackend() {
  stop();
  for (auto& c : connections_)
    if (c.thread.joinable()) c.thread.join();
}

std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopCv_.notify_all();
  }
  // Wake the blocking accept with a connection of our own, then close.
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& w : impl_->sockets)
    if (auto s = w.lock()) s->shutdown(tcp::socket::shutdown_both, ec);
}

bool FakeBackend::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !stopCv_.wait_for(lk, d, [&] { return stopped_.load(); });
}

void FakeBackend::acceptLoop() {
  while (!stopped_) {
    auto sock = std::make_shared<tcp::socket>(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(*sock, ec);
    if (ec) {
      if (stopped_) return;
      continue;
    }
    if (stopped_) return;
    os::keepFromChildren(static_cast<uintptr_t>(sock->native_handle()));
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      std::erase_if(impl_->sockets, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
      impl_->sockets.push_back(sock);
    }
    std::lock_guard<std::mutex> lk(mu_);
    reapConnectionsLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, sock, done] {
                              serveConnection(sock);
                              *done = true;
                            }),
                            done});
  }
}

// Joins the threads of connections that have ended, so that a long run keeps
// no finished threads around.
void FakeBackend::reapConnectionsLocked() {
  std::erase_if(connections_, [](Connection& c) {
    if (!*c.done) return false;
    c.thread.join();
    return true;
  });
}

std::string replyHead(const Reply& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (!r.noContentLength)
    head += "Content-Length: " +
            std::to_string(r.declaredLength >= 0 ? r.declaredLength : static_cast<int64_t>(r.body.size())) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

void FakeBackend::serveConnection(std::shared_ptr<void> p) {
  auto sock = std::static_pointer_cast<tcp::socket>(p);
  beast::flat_buffer buf;
  boost::system::error_code ec;
  while (!stopped_) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(*sock, buf, parser, ec);
    if (ec) break;
    auto& msg = parser.get();
    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = msg.body();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (recording_) requests_.push_back(req);
    }
    Reply r = answer(req);
    std::function<void(const RecordedRequest&, const Reply&)> observer;
    {
      std::lock_guard<std::mutex> lk(mu_);
      observer = observer_;
    }
    if (observer) observer(req, r);
    if (r.delayHead > std::chrono::milliseconds(0) && !sleepUnlessStopped(r.delayHead)) break;
    if (r.dropConnection) break;
    // One request per connection: an idle kept-alive connection would hold
    // its thread in a read that stop() cannot always break (wine).
    bool closeAfter = true;
    std::string head = replyHead(r);
    asio::write(*sock, asio::buffer(head), ec);
    if (ec) break;
    bool head_only = req.method == "HEAD";
    const size_t size = r.body.size();
    size_t limit = r.endless && size > 0 ? SIZE_MAX : size;
    if (r.cutAfter >= 0) limit = std::min(limit, static_cast<size_t>(r.cutAfter));
    size_t sent = 0;
    bool stalled = false;
    while (!head_only && sent < limit && !ec && !stopped_) {
      if (r.stallAt >= 0 && !stalled && sent >= static_cast<size_t>(r.stallAt)) {
        stalled = true;
        if (!sleepUnlessStopped(r.stallFor)) break;
      }
      if (r.pace > std::chrono::milliseconds(0) && !sleepUnlessStopped(r.pace)) break;
      size_t at = sent % size;
      size_t n = std::min({r.chunk, limit - sent, size - at});
      if (r.stallAt >= 0 && !stalled) n = std::min(n, static_cast<size_t>(r.stallAt) - sent);
      if (n == 0) continue;
      asio::write(*sock, asio::buffer(r.body.data() + at, n), ec);
      sent += n;
    }
    if (!head_only && r.stallAt >= 0 && !stalled && sent >= static_cast<size_t>(r.stallAt))
      if (!sleepUnlessStopped(r.stallFor)) break;
    if (ec || closeAfter) break;
  }
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
}

Reply FakeBackend::answer(const RecordedRequest& req) {
  std::vector<std::function<std::optional<Reply>(const RecordedRequest&)>> hs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& h : handlers_) {
      bool pathMatches = h.prefix ? req.path.rfind(h.path, 0) == 0 : (h.path == req.path || h.path == req.target);
      if ((h.method.empty() || h.method == req.method) && pathMatches) hs.push_back(h.fn);
    }
  }
  for (auto& h : hs)
    if (auto r = h(req)) return *r;

  std::unique_lock<std::mutex> lk(mu_);
  auto statusJson = [&](const std::string& code) {
    auto it = claims_.find(code);
    if (it == claims_.end()) return Reply::json(R"({"status":"pending","location_code":"","device_token":""})");
    return Reply::json("{\"status\":\"paired\",\"location_code\":" + jsonQuote(it->second.first) +
                       ",\"device_token\":" + jsonQuote(it->second.second) + "}");
  };
  const std::string& path = req.path;
  if (req.method == "POST" && path == "/api/pairing/register") {
    auto form = parseForm(req.body);
    if (form["pairing_code"].empty()) return Reply::text(400, "pairing_code required");
    std::pair<std::string, std::string> reg{form["pairing_code"], form["device_id"]};
    if (recording_ || std::find(registrations_.begin(), registrations_.end(), reg) == registrations_.end())
      registrations_.push_back(std::move(reg));
    return statusJson(form["pairing_code"]);
  }
  const std::string statusPrefix = "/api/pairing/status/";
  if (req.method == "GET" && path.rfind(statusPrefix, 0) == 0) {
    std::string code = path.substr(statusPrefix.size());
    bool known = claims_.count(code) > 0;
    for (const auto& r : registrations_) known = known || r.first == code;
    if (!known) return Reply::text(404, "unknown code");
    return statusJson(code);
  }
  // Every device claimed for a location may fetch its playlist.
  auto tokenOf = [&](const std::string& location, const std::optional<std::string>& key) {
    for (const auto& [code, c] : claims_)
      if (c.first == location && key && *key == c.second) return true;
    return false;
  };
  const std::string playlistPrefix = "/api/playlist/";
  if (req.method == "GET" && path.rfind(playlistPrefix, 0) == 0) {
    std::string location = path.substr(playlistPrefix.size());
    if (!tokenOf(location, req.header("X-Api-Key"))) return Reply::text(401, "unauthorized");
    if (playlistSource_) {
      auto source = playlistSource_;
      lk.unlock();
      return Reply::json(source(location));
    }
    auto it = playlists_.find(location);
    if (it == playlists_.end()) return Reply::json(R"({"videos":[]})");
    return Reply::json(it->second);
  }
  if (req.method == "POST" && path == "/api/device/report") {
    auto key = req.header("X-Api-Key");
    bool ok = false;
    for (const auto& [code, c] : claims_) ok = ok || (key && *key == c.second);
    if (!ok) return Reply::text(401, "unauthorized");
    if (recording_) reports_.push_back(req.body);
    return Reply::json("{}");
  }
  if (req.method == "GET" || req.method == "HEAD") {
    auto it = files_.find(path);
    if (it != files_.end()) return serveBytes(it->second, req);
  }
  return Reply::text(404, "not found");
}

void FakeBackend::claim(const std::string& pairingCode, const std::string& locationCode,
                        const std::string& token) {
  std::lock_guard<std::mutex> lk(mu_);
  claims_[pairingCode] = {locationCode, token};
}

void FakeBackend::setPlaylist(const std::string& locationCode, std::string json) {
  std::lock_guard<std::mutex> lk(mu_);
  playlists_[locationCode] = std::move(json);
}

void FakeBackend::putFile(const std::string& path, std::string data) {
  std::lock_guard<std::mutex> lk(mu_);
  files_[path] = std::move(data);
}

std::vector<std::pair<std::string, std::string>> FakeBackend::registrations() {
  std::lock_guard<std::mutex> lk(mu_);
  return registrations_;
}

std::vector<std::string> FakeBackend::reports() {
  std::lock_guard<std::mutex> lk(mu_);
  return reports_;
}

void FakeBackend::on(const std::string& method, const std::string& path,
                     std::function<std::optional<Reply>(const RecordedRequest&)> h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_.push_back({method, path, false, std::move(h)});
}

void FakeBackend::onPrefix(const std::string& method, const std::string& prefix,
                           std::function<std::optional<Reply>(const RecordedRequest&)> h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_.push_back({method, prefix, true, std::move(h)});
}

std::vector<FakeBackend::Claim> FakeBackend::claims() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Claim> out;
  for (const auto& [code, c] : claims_) out.push_back({code, c.first, c.second});
  return out;
}

bool FakeBackend::knowsToken(const std::string& token) {
  std::lock_guard<std::mutex> lk(mu_);
  if (token.empty()) return false;
  for (const auto& [code, c] : claims_)
    if (c.second == token) return true;
  return false;
}

void FakeBackend::setPlaylistSource(std::function<std::string(const std::string&)> source) {
  std::lock_guard<std::mutex> lk(mu_);
  playlistSource_ = std::move(source);
}

void FakeBackend::setObserver(std::function<void(const RecordedRequest&, const Reply&)> observer) {
  std::lock_guard<std::mutex> lk(mu_);
  observer_ = std::move(observer);
}

void FakeBackend::setRecording(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  recording_ = on;
}

void FakeBackend::clearHandlers() {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_.clear();
}

std::vector<RecordedRequest> FakeBackend::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requestsTo(const std::string& pathPrefix) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path.rfind(pathPrefix, 0) == 0) out.push_back(r);
  return out;
}

void FakeBackend::clearRequests() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

}  // namespace kp::testing
