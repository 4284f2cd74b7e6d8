#include "base/url.h"

#include <vector>

#include "base/strings.h"

namespace kp {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host may hold literally.
bool hostCharOk(unsigned char c) {
  if (c >= 0x80) return true;
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
  }
  return false;
}

bool validPort(std::string_view p) {  // ":digits" or empty
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

std::string escapePath(std::string_view s) { return percentEncode(s, kPathKeeps); }

// The host of an authority, with its optional port. Escapes are decoded,
// but only those of bytes above 0x7f (the UTF-8 of a name written in another
// script): an escape that decodes to ASCII would let "%40", "%2f", "%3f" or
// "%00" smuggle a user, a path, a query or a NUL into the host, so it makes
// the address invalid. The decoded host must be valid UTF-8.
Result<std::string> parseHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    if (!validPort(host.substr(close + 1)))
      return Error{"invalid port \"" + std::string(host.substr(close + 1)) + "\" after host"};
    name = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon)))
      return Error{"invalid port \"" + std::string(host.substr(colon)) + "\" after host"};
  }
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!hostCharOk(c))
      return Error{"invalid character \"" + std::string(1, name[i]) + "\" in host name"};
    if (c != '%') continue;
    if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2]) ||
        hexVal(name[i + 1]) < 8)
      return Error{"invalid URL escape \"" + std::string(name.substr(i, 3)) + "\" in host"};
  }
  auto decoded = percentDecode(host);
  if (!decoded) return Error{"invalid URL escape in host"};
  if (!validUtf8(*decoded)) return Error{"invalid UTF-8 in host"};
  return *decoded;
}

std::string removeDotSegments(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> out;
  size_t i = 0;
  bool trailing = false;
  std::string_view p = path;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string seg(p.substr(i, j - i));
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r.push_back('/');
    r += out[k];
  }
  if (trailing && (r.empty() || r.back() != '/')) r.push_back('/');
  if (path[0] == '/' && (r.empty() || r[0] != '/')) r.insert(r.begin(), '/');
  return r;
}

}  // namespace

std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlpha(ch) || isDigit(ch) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.rfind(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validPort(h.substr(colon))) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::port() const {
  // The same split as hostname(): the port follows the last colon.
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    auto close = h.rfind(']');
    if (close == std::string_view::npos) return {};
    start = close + 1;
  }
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || colon < start || !validPort(h.substr(colon))) return {};
  return std::string(h.substr(colon + 1));
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || hasAuthority || hasUserinfo) {
      if (hasAuthority || !host.empty() || hasUserinfo || (!path.empty() && path[0] == '/')) {
        if (hasAuthority || !host.empty() || hasUserinfo) out += "//";
      }
      if (hasUserinfo) out += userinfo + "@";
      out += host;
    }
    std::string p = rawPath.empty() && !path.empty() ? escapePath(path) : rawPath;
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + rawFragment;
  return out;
}

Result<Url> parseUrl(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return Error{"parse \"" + std::string(raw) + "\": net/url: invalid control character in URL"};
  auto fail = [&](const std::string& why) { return Error{"parse \"" + std::string(raw) + "\": " + why}; };
  Url u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.rawFragment = std::string(rest.substr(hash + 1));
    auto f = percentDecode(u.rawFragment);
    if (!f) return fail("invalid URL escape in fragment");
    u.fragment = *f;
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.path = "*";
    u.rawPath = "*";
    return u;
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = toLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !startsWith(rest, "///")) && startsWith(rest, "//")) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    std::string_view after;
    if (slash != std::string_view::npos) {
      after = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    u.hasAuthority = true;
    auto at = auth.rfind('@');
    std::string_view hostPart = auth;
    if (at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(auth.substr(0, at));
      hostPart = auth.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return fail(host.error().message);
    u.host = *host;
    rest = after;
  }
  u.rawPath = std::string(rest);
  auto p = percentDecode(rest);
  if (!p) return fail("invalid URL escape in path");
  u.path = *p;
  return u;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.hasAuthority || !ref.host.empty() || ref.hasUserinfo) {
    u.path = removeDotSegments(ref.path);
    u.rawPath = escapePath(u.path);
    return u;
  }
  if (!ref.opaque.empty()) return u;
  u.hasAuthority = base.hasAuthority;
  u.host = base.host;
  u.hasUserinfo = base.hasUserinfo;
  u.userinfo = base.userinfo;
  if (ref.path.empty() && ref.rawQuery.empty() && !ref.forceQuery) {
    u.rawQuery = base.rawQuery;
    u.forceQuery = base.forceQuery;
    if (!ref.hasFragment) {
      u.hasFragment = base.hasFragment;
      u.fragment = base.fragment;
      u.rawFragment = base.rawFragment;
    }
  }
  std::string merged;
  if (ref.path.empty()) {
    merged = base.path;
  } else if (ref.path[0] == '/') {
    merged = ref.path;
  } else {
    std::string bp = base.path;
    auto slash = bp.rfind('/');
    merged = (slash == std::string::npos ? std::string() : bp.substr(0, slash + 1)) + ref.path;
    if (merged.empty() || merged[0] != '/') merged.insert(merged.begin(), '/');
  }
  u.path = removeDotSegments(merged);
  u.rawPath = escapePath(u.path);
  return u;
}

}  // namespace kp
