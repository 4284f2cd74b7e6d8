/*
 * Builds the backend requests, sends the API ones, and turns their outcomes into texts for the log
 * and the screen. apiDoRaw encodes the form, adds the headers and fetches; then it hands a 200
 * body to the caller's decoder or returns an error whose text has passed through cleanText.
 * resolveURL fits media links to the server address. setNet and noLink keep the connection status
 * in App under its mutex, and the text stored there decides whether the next report is logged.
 */
#include "backend/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/app.h"
#include "app/globals.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/log.h"
#include "platform/names.h"

namespace kp {

namespace {

constexpr std::string_view kNoLink = "Нет связи с сервером";

// The length of the longest prefix of s of at most n bytes that does not end
// inside a UTF-8 sequence.
size_t utf8Cut(std::string_view s, size_t n) {
  // This return also keeps s[n] below inside the string.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

Error unclearReply(std::string_view why) {
  Error e = Error::of(ErrorKind::Parse, "непонятный ответ сервера: " + cleanText(why));
  // The server did answer, so the status is set here beside the Parse kind.
  e.httpStatus = 200;
  return e;
}

std::string encodeForm(FormFields fields) {
  // Fields with the same name keep the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += percentEncode(k, {}, true) + "=" + percentEncode(v, {}, true);
  }
  return out;
}

std::vector<http::Header> apiHeaders(const std::string& apiKey, bool form) {
  std::vector<http::Header> h = {
      {"User-Agent", globals().userAgent},
      {"Accept", "application/json"},
      {"X-Player-Platform", std::string(names::kPlatformHeader)},
      {"X-Player-Version", globals().version},
      {"X-Player-Install", "auto"},
  };
  if (form) h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (!apiKey.empty()) h.push_back({"X-Api-Key", apiKey, true});
  return h;
}

std::vector<http::Header> reportHeaders(const std::string& deviceToken) {
  return {
      {"User-Agent", globals().userAgent},
      {"X-Player-Platform", std::string(names::kPlatformHeader)},
      {"X-Player-Version", globals().version},
      {"Content-Type", "application/json"},
      {"X-Api-Key", deviceToken, true},
  };
}

std::vector<http::Header> downloadHeaders(const std::string& apiKey) {
  std::vector<http::Header> h = {{"User-Agent", globals().userAgent}};
  if (!apiKey.empty()) h.push_back({"X-Api-Key", apiKey, true});
  return h;
}

std::string cleanText(std::string_view s) { return oneLine(sanitizeUtf8(s)); }

Status apiDoRaw(std::stop_token stop, std::string_view method, const std::string& url,
                const std::string& apiKey, const FormFields* form,
                const std::function<Status(std::string_view)>& decode) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  if (form) req.body = encodeForm(*form);
  req.headers = apiHeaders(apiKey, form != nullptr);
  http::Response res;
  std::string body;
  Status st = http::fetch(http::Client::Api, req, stop, &res, &body, kMaxReplyBody);
  if (!st) return Error::of(ErrorKind::Network, cleanText(st.message()));
  if (res.status == 200) {
    // Without a decoder a 200 is a success whatever its body holds.
    if (decode) {
      if (Status got = decode(body); !got) return unclearReply(got.message());
    }
    return {};
  }
  // The cut comes before the trimming, so leading blanks use up part of the 200 bytes: two spaces
  // and 300 letters leave 198 letters.
  std::string_view head(body.data(), utf8Cut(body, 200));
  return Error::http(res.status,
                     fmt::format("HTTP {}: {}", res.status, cleanText(trimSpace(head))));
}

std::string shortErr(std::string_view message) {
  std::string msg = cleanText(message);
  std::string_view s = msg;
  if (s.size() > 120) {
    // Lengths are in bytes. A long text without ": " stays whole here and is left to the 160-byte
    // cut below.
    auto pos = s.rfind(": ");
    if (pos != std::string_view::npos) s = s.substr(pos + 2);
  }
  if (s.size() > 160) return std::string(s.substr(0, utf8Cut(s, 160))) + "…";
  return std::string(s);
}

std::string resolveURL(const std::string& server, const std::string& reference) {
  // The added slash makes the server's path a directory: with a server path of /sub, media/1.mp4
  // becomes /sub/media/1.mp4 instead of replacing sub.
  auto base = parseUrl(server + "/");
  if (!base) return reference;
  auto ref = parseUrl(reference);
  if (!ref) return reference;
  // "//host/path" names a host of its own: it takes the server's scheme and
  // keeps its host, and from there it is an absolute link like any other.
  if (ref->scheme.empty() && ref->hasAuthority) ref = resolveReference(*base, *ref);
  if (!ref->scheme.empty()) {
    std::string host = ref->hostname();
    if (host == "127.0.0.1" || host == "localhost" || host == "0.0.0.0") {
      std::string baseHost = base->hostname();
      if (baseHost == "127.0.0.1" || baseHost == "localhost") return ref->toString();
      Url out = *ref;
      // Scheme, host and port come from the server; path, query and fragment stay those of the
      // link.
      out.scheme = base->scheme;
      out.host = base->host;
      return out.toString();
    }
    return ref->toString();
  }
  // A rooted path drops the server's own path and is appended as text, exactly as it was written.
  if (!reference.empty() && reference[0] == '/') return base->scheme + "://" + base->host + reference;
  return resolveReference(*base, *ref).toString();
}

void setNet(App& app, bool online, const std::string& text) {
  std::string t = cleanText(text);
  std::lock_guard<std::mutex> lk(app.mu);
  // The stored text is the cleaned one, so the cleaned text is compared. An empty text clears the
  // error without a log line, after which the same error is logged again.
  if (!t.empty() && t != app.lastError) logLine(t);
  app.online = online;
  app.lastError = t;
}

void noLink(App& app, std::string_view errMessage) {
  bool first;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    // The comparison is with the fixed screen text, not with errMessage, so a run whose cause
    // changes logs only its first cause. Any other text stored by setNet, even an empty one,
    // starts a new run.
    first = app.lastError != kNoLink;
  }
  if (first) logf("нет связи с сервером: {}", cleanText(errMessage));
  std::lock_guard<std::mutex> lk(app.mu);
  app.online = false;
  app.lastError = std::string(kNoLink);
}

}  // namespace kp
