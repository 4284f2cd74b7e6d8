/*
 * Answers the local server's requests in two steps. planRequest looks at the header alone and
 * yields either a finished reply (refusal or redirect) or a route with a clean path and a body
 * limit; handleRequest then runs the handler of that route on the body the server has read
 * meanwhile. The handlers rely on the checks made while planning, so a plan has to come from
 * planRequest, and since handleRequest moves a prepared reply out of it, it serves one request.
 * Media files take the longest way: name checks, opening, conditional headers, then byte ranges.
 * The handlers keep no state here; what lasts is in App.
 */
#include "localserver/routes.h"

#include <string_view>

#include "app/app.h"
#include "app/binding.h"
#include "app/globals.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "localserver/diag.h"
#include "localserver/media.h"
#include "localserver/state.h"
#include "platform/log.h"

namespace kp {
extern const std::string_view kp_embedded_page;
extern const std::string_view kp_embedded_diag_page;
}

namespace kp::localserver {

namespace {

struct SetupRequest {
  std::string server;
};
// The default is the narrower reset: a body that sets nothing leads to resetPairing, and resetAll
// has to be asked for.
struct ResetRequest {
  bool all = false;
};
struct SetupReply {
  bool ok = false;
  std::string server;
};

}  // namespace
}  // namespace kp::localserver

// A specialization must stand in a namespace that encloses kp::json, so kp::localserver is closed
// above and reopened below.
template <>
struct kp::json::Fields<kp::localserver::SetupRequest> {
  static constexpr auto list = std::make_tuple(field("server", &localserver::SetupRequest::server));
};
template <>
struct kp::json::Fields<kp::localserver::ResetRequest> {
  static constexpr auto list = std::make_tuple(field("all", &localserver::ResetRequest::all));
};
template <>
struct kp::json::Fields<kp::localserver::SetupReply> {
  static constexpr auto list = std::make_tuple(field("ok", &localserver::SetupReply::ok),
                                               field("server", &localserver::SetupReply::server));
};

namespace kp::localserver {

namespace {

// Both conversions only re-wrap pointer and length; the view is valid as long as the header it was
// taken from.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// planRequest hands these limits to the server as bodyLimit, and the handlers cut the body to them
// once more.
constexpr size_t kSetupBodyLimit = 4096;
constexpr size_t kLogBodyLimit = 2048;

Reply simpleReply(http::status status) {
  Reply r;
  r.msg.result(status);
  return r;
}

Reply noContent() { return simpleReply(http::status::no_content); }

// A 200 with a body that is made anew at every request: never from a cache.
Reply freshReply(std::string_view contentType, std::string body) {
  Reply r = simpleReply(http::status::ok);
  r.msg.set(http::field::content_type, bsv(contentType));
  r.msg.set(http::field::cache_control, "no-store");
  r.msg.body() = std::move(body);
  return r;
}

Reply notFound() { return errorReply(http::status::not_found, "404 page not found"); }

// The path arrives decoded and is encoded again, so "/a b" becomes "/a%20b" and a '?' inside the
// path cannot start a query. The query was never decoded and is appended as it came.
Reply redirect(std::string_view path, std::string_view rawQuery) {
  Reply r = errorReply(http::status::moved_permanently, "301 moved permanently");
  std::string loc = percentEncode(path, media::kLinkPathKeeps);
  if (!rawQuery.empty()) {
    loc.push_back('?');
    loc.append(rawQuery);
  }
  r.msg.set(http::field::location, loc);
  return r;
}

// A route that changes something belongs in this list; planRequest applies postGuard to these
// routes alone.
bool isPostingRoute(Route r) {
  return r == Route::Setup || r == Route::Reset || r == Route::Quit || r == Route::Log ||
         r == Route::Bye;
}

// Exact paths are compared with case and trailing slash. Whatever matches nothing becomes Index,
// where handleIndex turns every path but "/" into a 404; "/ping/" ends there, for example.
Route routeFor(std::string_view path) {
  struct Exact {
    std::string_view path;
    Route route;
  };
  static constexpr Exact kExact[] = {
      {"/ping", Route::Ping},   {"/state", Route::State},         {"/setup", Route::Setup},
      {"/reset", Route::Reset}, {"/quit", Route::Quit},           {"/log", Route::Log},
      {"/bye", Route::Bye},     {"/favicon.ico", Route::Favicon},
      {"/diag", Route::Diag},   {"/diag.json", Route::DiagJson},
  };
  for (const auto& e : kExact)
    if (e.path == path) return e.route;
  if (startsWith(path, "/media/")) return Route::Media;
  return Route::Index;
}

// The guard of the posting routes: the method must be POST, and an Origin
// header, when present, must name the host the request was sent to.
std::optional<Reply> postGuard(const RequestHeader& req) {
  if (req.method() != http::verb::post)
    return errorReply(http::status::method_not_allowed, "method not allowed");
  // A missing field reads as an empty string, so a request without Origin passes.
  std::string_view origin = sv(req[http::field::origin]);
  if (!origin.empty()) {
    auto u = parseUrl(origin);
    if (!u.ok() || u->host != sv(req[http::field::host]))
      return errorReply(http::status::forbidden, "forbidden");
  }
  return std::nullopt;
}

std::string firstBytes(std::string_view body, size_t limit) {
  return std::string(body.substr(0, limit));
}

Reply handleIndex(const Plan& plan) {
  if (plan.path != "/") return notFound();
  Reply r;
  r.msg.result(http::status::ok);
  r.msg.set(http::field::content_type, "text/html; charset=utf-8");
  r.msg.set(http::field::cache_control, "no-store");
  r.msg.body().assign(kp_embedded_page.data(), kp_embedded_page.size());
  return r;
}

Reply handleSetup(App& app, std::string_view body) {
  SetupRequest in;
  (void)json::decodeFirst(firstBytes(body, kSetupBodyLimit), in);
  auto [server, ok] = setServer(app, in.server);
  // The status stays 200 when setServer refuses; the caller has to read "ok", and the server name
  // is filled in only on success.
  SetupReply out{ok, ok ? server : std::string()};
  Reply r;
  r.msg.result(http::status::ok);
  r.msg.set(http::field::content_type, "application/json");
  r.msg.body() = json::encodeCompact(out) + "\n";
  return r;
}

Reply handleReset(App& app, std::string_view body) {
  ResetRequest in;
  (void)json::decodeFirst(firstBytes(body, kSetupBodyLimit), in);
  if (in.all)
    resetAll(app);
  else
    resetPairing(app);
  return noContent();
}

Reply handleLog(std::string_view body) {
  std::string text(trimSpace(body.substr(0, kLogBodyLimit)));
  // One record per request: a line break in the text must not start a
  // line that looks like the player's own.
  logf("экран: {}", oneLine(text));
  return noContent();
}

// The quit is scheduled from "after", which the server runs once the reply is written, so the page
// still gets its 204. The function is copied into the lambda, which thus does not depend on ctx,
// and is tested because calling an empty std::function throws.
Reply handleQuit(Context& ctx) {
  Reply r = noContent();
  r.after = [schedule = ctx.scheduleQuit] {
    logLine("выход по команде с экрана");
    if (schedule) schedule();
  };
  return r;
}

// Static-file reply for an opened file: conditional requests first, then
// byte ranges.
Reply serveFile(const RequestHeader& req, os::FileReader file, std::string_view name) {
  const bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;
  const int64_t mtime = file.modifiedUnix();
  // Without a usable time there is no Last-Modified, the date conditions are skipped and an
  // If-Range date cannot match.
  const bool hasTime = mtime > 0;
  const uint64_t size = file.size();

  Reply r;
  r.msg.set(http::field::cache_control, "no-store");
  if (hasTime) r.msg.set(http::field::last_modified, media::formatHttpDate(mtime));

  auto header = [&](http::field f) -> std::string_view { return sv(req[f]); };
  // Walks the comma-separated list and compares trimmed elements, so "\"a\", *" counts as a star.
  auto listHasStar = [](std::string_view v) {
    while (!v.empty()) {
      size_t c = v.find(',');
      std::string_view e = trimSpace(v.substr(0, c));
      if (e == "*") return true;
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
    return false;
  };

  // Preconditions. The files carry no entity tag, so only "*" matches one.
  if (req.count(http::field::if_match)) {
    if (!listHasStar(header(http::field::if_match))) {
      r.msg.result(http::status::precondition_failed);
      return r;
    }
  } else if (hasTime && req.count(http::field::if_unmodified_since)) {
    auto t = media::parseHttpDate(header(http::field::if_unmodified_since));
    // A date that does not parse is ignored. With mtime 1000, a date of 999 gives 412 and a date
    // of 1000 passes.
    if (t && mtime > *t) {
      r.msg.result(http::status::precondition_failed);
      return r;
    }
  }
  bool notModified = false;
  // The mere presence of If-None-Match switches If-Modified-Since off, even when no star is found.
  if (req.count(http::field::if_none_match)) {
    if (listHasStar(header(http::field::if_none_match))) {
      if (!getOrHead) {
        r.msg.result(http::status::precondition_failed);
        return r;
      }
      notModified = true;
    }
  } else if (getOrHead && hasTime && req.count(http::field::if_modified_since)) {
    auto t = media::parseHttpDate(header(http::field::if_modified_since));
    // Equality counts as unmodified, because a client sends back the very Last-Modified value it
    // was given.
    if (t && mtime <= *t) notModified = true;
  }
  if (notModified) {
    r.msg.result(http::status::not_modified);
    return r;
  }

  // Ranges, unless If-Range says the client's copy is another version.
  media::ByteRange range{0, size};
  media::RangeKind kind = media::RangeKind::Whole;
  if (getOrHead && req.count(http::field::range)) {
    bool rangeApplies = true;
    if (req.count(http::field::if_range)) {
      std::string_view v = trimSpace(header(http::field::if_range));
      if (startsWith(v, "\"") || startsWith(v, "W/")) {
        // An entity tag can match nothing here, so the range is dropped and the whole file sent.
        rangeApplies = false;
      } else {
        auto t = media::parseHttpDate(v);
        // The date must be equal, not just later: parts of two versions must not be joined by the
        // client.
        rangeApplies = hasTime && t && *t == mtime;
      }
    }
    if (rangeApplies) kind = media::parseRange(header(http::field::range), size, &range);
  }
  if (kind == media::RangeKind::Unsatisfiable) {
    Reply e = errorReply(http::status::range_not_satisfiable, "invalid range: failed to overlap");
    // The error is a new reply that does not carry over the headers set on r, so no-store is set
    // again.
    e.msg.set(http::field::cache_control, "no-store");
    e.msg.set(http::field::content_range, "bytes */" + std::to_string(size));
    return e;
  }
  // Whatever parseRange may have left in range is overwritten, so the slice and Content-Length
  // cover the whole file.
  if (kind == media::RangeKind::Whole) range = {0, size};

  r.msg.result(kind == media::RangeKind::Partial ? http::status::partial_content
                                                 : http::status::ok);
  r.msg.set(http::field::accept_ranges, "bytes");
  r.msg.set(http::field::content_type, bsv(media::contentType(name)));
  // The last position is inclusive: start 100 and length 50 of a 1000-byte file give "bytes
  // 100-149/1000". A length of 0 would make the subtraction wrong.
  if (kind == media::RangeKind::Partial)
    r.msg.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                              std::to_string(range.start + range.length - 1) + "/" +
                                              std::to_string(size));
  // The slice is attached for HEAD too, since the server takes Content-Length from it and then
  // sends the header only.
  r.file = FileSlice{std::move(file), range.start, range.length};
  return r;
}

Reply handleMedia(App& app, const RequestHeader& req, const Plan& plan) {
  // routeFor chose this route by the same prefix, so substr cannot run past the end.
  std::string_view rest = std::string_view(plan.path).substr(std::string_view("/media/").size());
  // Only the last element counts: "/media/x/b.mp4" looks up "b.mp4" directly in the videos folder.
  // Plain "/media/" gives "." and so a 404.
  std::string name = media::lastElement(rest);
  if (!media::servableName(name)) return notFound();
  // cleanPath has removed ".." between slashes already; what is caught here is one set off by
  // backslashes, as in "/media/a\..\b.mp4".
  if (media::containsDotDot(plan.path)) {
    Reply r = errorReply(http::status::bad_request, "invalid URL path");
    r.msg.set(http::field::cache_control, "no-store");
    return r;
  }
  auto noStore = [](Reply r) {
    r.msg.set(http::field::cache_control, "no-store");
    return r;
  };
  Result<os::FileReader> file = os::FileReader::open(joinPath(app.videosDir(), name));
  if (!file) {
    // What is missing or no plain file is not there to be served.
    if (file.error().is(ErrorKind::NotFound) || file.error().is(ErrorKind::NotRegular))
      return noStore(notFound());
    return noStore(errorReply(http::status::internal_server_error, "500 Internal Server Error"));
  }
  // The name as stored decides, where the system maps several spellings to
  // one file: a download in progress is never served under any of them.
  std::string stored = file->storedName();
  // An empty stored name is refused as well, since the ".part" check could not be made on it.
  if (stored.empty() || endsWith(stored, ".part")) return noStore(notFound());
  return serveFile(req, std::move(*file), name);
}

}  // namespace

Reply errorReply(http::status status, std::string_view message) {
  Reply r;
  r.msg.result(status);
  r.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, for the message.
  r.msg.set("X-Content-Type-Options", "nosniff");
  r.msg.body().assign(message.data(), message.size());
  r.msg.body().push_back('\n');
  return r;
}

// Splits the value into name and port text: "[::1]:8080" gives "[::1]" and ":8080". The brackets
// are needed for IPv6, as a bare "::1" would be split at its last colon and refused. Without a
// port the value stands for port 80; otherwise the digits must match exactly, so ":08080" fails
// for 8080.
bool loopbackHost(std::string_view host, uint16_t port) {
  std::string_view name = host;
  std::string_view portPart;
  if (startsWith(host, "[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    portPart = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    portPart = host.substr(colon);
  }
  if (name != "127.0.0.1" && name != "[::1]" && !equalFoldAscii(name, "localhost")) return false;
  if (portPart.empty()) return port == 80;
  return portPart == ":" + std::to_string(port);
}

// Collects the elements as views into path and joins them again: "/a//b/../c/" keeps a and c and
// gives "/a/c/". Only '/' separates; a backslash stays part of its element.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e == "..") {
      // With nothing left to remove, ".." is dropped, so the result never climbs above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out.push_back('/');
    out.append(e);
  }
  // Has to come before path.back(), which is undefined for an empty path.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

// The order matters: the Host check comes before anything else is answered, the path is decoded
// before it is cleaned, and the route is chosen from the clean path, so that no spelling of a path
// slips past the checks of its route.
Plan planRequest(const RequestHeader& req, uint16_t port) {
  Plan p;
  auto done = [&](Reply r) {
    p.route = Route::Done;
    p.reply = std::move(r);
    return std::move(p);
  };
  // Only names of this machine's loopback interface: a page of another site
  // whose name resolves to 127.0.0.1 must not reach the player.
  if (req.count(http::field::host) != 1 || !loopbackHost(sv(req[http::field::host]), port))
    return done(errorReply(http::status::forbidden, "forbidden"));

  std::string_view target = sv(req.target());
  std::string rawPath;
  std::string rawQuery;
  if (startsWith(target, "/")) {
    size_t q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) rawQuery = target.substr(q + 1);
  } else if (startsWith(toLowerAscii(target.substr(0, 8)), "http://") ||
             startsWith(toLowerAscii(target.substr(0, 8)), "https://")) {
    auto u = parseUrl(target);
    if (!u.ok()) return done(errorReply(http::status::bad_request, "400 Bad Request"));
    // An absolute target names a host of its own beside the Host header, and both must be
    // loopback.
    if (!loopbackHost(u->host, port)) return done(errorReply(http::status::forbidden, "forbidden"));
    rawPath = u->rawPath.empty() ? "/" : u->rawPath;
    rawQuery = u->rawQuery;
  } else {
    return done(errorReply(http::status::bad_request, "400 Bad Request"));
  }
  // Decoding once, before cleaning, makes "/media/%2e%2e/state" count as "/media/../state", which
  // is redirected to "/state".
  auto decoded = percentDecode(rawPath);
  if (!decoded || !startsWith(*decoded, "/"))
    return done(errorReply(http::status::bad_request, "400 Bad Request"));

  std::string clean = cleanPath(*decoded);
  // The decoded forms are compared, so "/pin%67" is served as "/ping" without a redirect. Cleaning
  // a clean path changes nothing, so the redirect cannot loop, and its target never begins with
  // two slashes, which a browser would take for another host.
  if (clean != *decoded) return done(redirect(clean, rawQuery));
  // Without this, "/media" would fall through to Index and get a 404.
  if (clean == "/media") return done(redirect("/media/", rawQuery));

  p.path = std::move(clean);
  p.route = routeFor(p.path);
  if (isPostingRoute(p.route)) {
    if (auto refused = postGuard(req)) return done(std::move(*refused));
  }
  // For the other routes the limit stays 0: the server keeps none of the body, and a client that
  // waits for "100 Continue" is answered without being asked for it.
  if (p.route == Route::Setup || p.route == Route::Reset) p.bodyLimit = kSetupBodyLimit;
  if (p.route == Route::Log) p.bodyLimit = kLogBodyLimit;
  return p;
}

Reply handleRequest(Plan& plan, const RequestHeader& req, std::string_view body, Context& ctx) {
  switch (plan.route) {
    case Route::Done:
      return std::move(*plan.reply);
    case Route::Index:
      return handleIndex(plan);
    case Route::Ping: {
      Reply r;
      r.msg.result(http::status::ok);
      r.msg.set(http::field::content_type, "text/plain; charset=utf-8");
      r.msg.body() = "kovalendra-player " + globals().version;
      return r;
    }
    case Route::State:
      // While serving, the server runs this route on its documents thread, not on a connection
      // thread, so handleState must not count on the latter.
      return freshReply("application/json; charset=utf-8", handleState(ctx.app));
    case Route::Setup:
      return handleSetup(ctx.app, body);
    case Route::Reset:
      return handleReset(ctx.app, body);
    case Route::Quit:
      return handleQuit(ctx);
    case Route::Log:
      return handleLog(body);
    case Route::Bye:
      ctx.app.bye();
      return noContent();
    case Route::Media:
      return handleMedia(ctx.app, req, plan);
    case Route::Favicon:
      return noContent();
    case Route::Diag:
      return freshReply("text/html; charset=utf-8",
                        std::string(kp_embedded_diag_page.data(), kp_embedded_diag_page.size()));
    case Route::DiagJson:
      return freshReply("application/json; charset=utf-8", handleDiag(ctx.app));
  }
  // Every Route value returns above; this covers a value outside the enumeration.
  return notFound();
}

}  // namespace kp::localserver
