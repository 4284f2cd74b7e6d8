// The static-file rules of the media route: which name a request path
// names, the content type of a file, byte ranges and HTTP dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kp::media {

// The last element of a path read as a Windows path: trailing '/' and '\'
// are dropped, then a drive prefix, then everything up to the last separator.
// An empty path gives "."; a path of separators only gives "\".
std::string lastElement(std::string_view path);

// Whether a name taken by lastElement may be looked up in the cache folder:
// not empty, not "." or "..", no separator, no NUL, valid UTF-8, and not a
// download in progress (".part").
bool servableName(std::string_view name);

// True when one of the elements of the path, split at '/' and '\', is "..".
bool containsDotDot(std::string_view path);

// Content type by the extension of the name (any letter case).
std::string_view contentType(std::string_view name);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeKind {
  Whole,          // serve the whole file with 200
  Partial,        // serve *out with 206
  Unsatisfiable,  // 416
};

// Reads a Range header against a file of the given size. A unit other than
// bytes is ignored (Whole); a malformed byte range set, or one none of whose
// ranges lies in the file, is unsatisfiable; several satisfiable ranges are
// answered with the whole file.
RangeKind parseRange(std::string_view header, uint64_t size, ByteRange* out);

// What a link to a media file keeps unescaped beside the unreserved
// characters (and '/' in a whole path).
inline constexpr std::string_view kLinkKeeps = "$&+:=@";
inline constexpr std::string_view kLinkPathKeeps = "$&+:=@/";

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms), in seconds since 1970.
std::optional<int64_t> parseHttpDate(std::string_view text);
// IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHttpDate(int64_t unixSeconds);

}  // namespace kp::media
