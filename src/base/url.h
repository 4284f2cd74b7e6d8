// URL parsing and serialisation (RFC 3986), following the rules of a strict
// general-purpose parser: scheme, optional authority (user information, host
// with optional numeric port), path, query and fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kp {

struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // for "mailto:x" style addresses
  std::string userinfo;  // raw, without the '@'
  bool hasUserinfo = false;
  std::string host;      // host with ":port" when written
  bool hasAuthority = false;
  std::string path;      // percent-decoded
  std::string rawPath;   // as written
  std::string rawQuery;
  bool forceQuery = false;  // a '?' with nothing after it
  std::string fragment;     // percent-decoded
  std::string rawFragment;  // as written
  bool hasFragment = false;

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port digits, empty when none
  std::string toString() const;
};

Result<Url> parseUrl(std::string_view raw);

// Resolves a reference against a base URL (RFC 3986, section 5.2).
Url resolveReference(const Url& base, const Url& ref);

// Percent-encoding: every byte but the unreserved ones (letters, digits,
// "-._~") and those in keep is written as %XX; with spaceAsPlus a space is
// written as '+' (form bodies).
std::string percentEncode(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);

// What a path keeps unescaped beside the unreserved characters: the
// sub-delimiters and ':' '@' that a path segment may hold, and '/'.
inline constexpr std::string_view kPathKeeps = "$&+,/:;=@";

// Percent-decoding; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

}  // namespace kp
