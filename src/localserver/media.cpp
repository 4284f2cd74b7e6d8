/*
 * Helpers for serving media files over HTTP: they reduce and check names, choose a content type,
 * interpret a Range header and convert dates. They keep no state between calls and report bad
 * input through the return value. parseRange builds on parseDigits, while parseHttpDate steps a
 * Cursor through the text and hands the fields to toUnix; formatHttpDate goes the opposite way.
 */
#include "localserver/media.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/strings.h"

namespace kp::media {

namespace {

// Both separators count on every platform.
bool isSep(char c) { return c == '/' || c == '\\'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits to a number; saturates instead of overflowing. False when
// the text is empty or holds anything else.
bool parseDigits(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and a limit of 1844674407370955160, so v becomes UINT64_MAX and stays
    // there for further digits.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  *out = v;
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because weekday::c_encoding() numbers it 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Gives 1 to 12, or 0 for an unknown name; the comparison is case-sensitive.
int monthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == m) return static_cast<int>(i) + 1;
  return 0;
}

// A small cursor over the date text.
struct Cursor {
  // What is still unread. Each method consumes text only when it succeeds, so a caller may try one
  // form and then another at the same place.
  std::string_view s;
  bool lit(std::string_view t) {
    if (s.substr(0, t.size()) != t) return false;
    s.remove_prefix(t.size());
    return true;
  }
  // Stops after maxDigits; a surplus digit stays unread and fails the caller's next literal. The
  // callers ask for 4 digits at most, which keeps v far from overflow.
  bool num(size_t minDigits, size_t maxDigits, int* out) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < maxDigits && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n < minDigits) return false;
    s.remove_prefix(n);
    *out = v;
    return true;
  }
  bool word(size_t len, std::string_view* out) {
    if (s.size() < len) return false;
    for (size_t i = 0; i < len; ++i)
      if (!isAlpha(s[i])) return false;
    *out = s.substr(0, len);
    s.remove_prefix(len);
    return true;
  }
  // Checks the shape alone: three or more letters pass, and the weekday is not compared with the
  // date.
  bool skipWeekday() {
    size_t n = 0;
    while (n < s.size() && isAlpha(s[n])) ++n;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
  }
};

std::optional<int64_t> toUnix(int y, int mon, int d, int hh, int mm, int ss) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as 31 February. Second 60 is let through for leap seconds and counts as
  // the first second of the next minute.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // 6 November 1994, 08:49:37 is day 9075 plus 31777 seconds: 784111777.
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

// "C:\videos\a.mp4\" gives "a.mp4". An empty path gives ".", while one made up of separators or a
// bare drive gives a backslash, so the result is not empty.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  if (path.size() >= 2 && isAlpha(path[0]) && path[1] == ':') path.remove_prefix(2);
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  if (path.empty()) return "\\";
  return std::string(path);
}

bool servableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 is needed to include the NUL; without it the set would end before that
  // character.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A name that sanitizing would change is not valid UTF-8 and is refused.
  if (sanitizeUtf8(name) != name) return false;
  return !endsWith(name, ".part");
}

// Looks for ".." as a whole path element: "a/../b" has one, "a..b/c" does not.
bool containsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(path[j])) ++j;
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string_view contentType(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"ogv", "video/ogg"},
      {"ts", "video/mp2t"},
      {"m2ts", "video/mp2t"},
      {"avi", "video/x-msvideo"},
      {"wmv", "video/x-ms-wmv"},
      {"flv", "video/x-flv"},
      {"mpg", "video/mpeg"},
      {"mpeg", "video/mpeg"},
      {"3gp", "video/3gpp"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"flac", "audio/flac"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  constexpr std::string_view kDefault = "application/octet-stream";
  // The last dot decides, so "a.b.MP4" is looked up as "mp4". A name ending in a dot has an empty
  // extension and gets the default.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kDefault;
  std::string ext = toLowerAscii(name.substr(dot + 1));
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return kDefault;
}

// Fills out, as a start and a length, only for Partial. A malformed or unreachable range is
// Unsatisfiable; an unknown unit or several usable ranges mean Whole. With size 0 no byte range
// can be satisfied.
RangeKind parseRange(std::string_view header, uint64_t size, ByteRange* out) {
  std::string_view h = trimOws(header);
  size_t eq = h.find('=');
  if (eq == std::string_view::npos) return RangeKind::Unsatisfiable;
  if (!equalFoldAscii(trimOws(h.substr(0, eq)), "bytes")) return RangeKind::Whole;
  std::string_view set = h.substr(eq + 1);
  std::vector<ByteRange> ok;
  bool any = false;
  while (true) {
    size_t comma = set.find(',');
    // Without a comma the count is npos and takes the rest of the set. Empty items between commas
    // are skipped.
    std::string_view item = trimOws(set.substr(0, comma));
    if (!item.empty()) {
      any = true;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeKind::Unsatisfiable;
      std::string_view a = trimOws(item.substr(0, dash));
      std::string_view b = trimOws(item.substr(dash + 1));
      uint64_t first = 0;
      uint64_t last = 0;
      if (a.empty()) {
        // Suffix: the last N bytes.
        if (!parseDigits(b, &last)) return RangeKind::Unsatisfiable;
        // With 1000 bytes, "-200" gives start 800 and length 200, and "-5000" the whole file. "-0"
        // is well formed but selects nothing.
        if (last > 0 && size > 0) {
          uint64_t n = last < size ? last : size;
          ok.push_back({size - n, n});
        }
      } else {
        if (!parseDigits(a, &first)) return RangeKind::Unsatisfiable;
        if (b.empty()) {
          // An open end such as "500-" is set to the maximum and clipped below: of 1000 bytes it
          // gives start 500, length 500.
          last = UINT64_MAX;
        } else if (!parseDigits(b, &last) || last < first) {
          return RangeKind::Unsatisfiable;
        }
        // A start past the end drops this item without failing the header, as another item may
        // still fit. Clipping last first also keeps the length from overflowing.
        if (first < size) {
          if (last >= size) last = size - 1;
          ok.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any || ok.empty()) return RangeKind::Unsatisfiable;
  if (ok.size() > 1) return RangeKind::Whole;
  *out = ok.front();
  return RangeKind::Partial;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  Cursor c{trimOws(text)};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  std::string_view mon;
  // The comma separates the two forms with a weekday prefix from asctime, which has none.
  if (c.s.find(',') != std::string_view::npos) {
    if (!c.skipWeekday() || !c.lit(", ") || !c.num(2, 2, &d)) return std::nullopt;
    if (c.lit(" ")) {
      // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
      if (!c.word(3, &mon) || !c.lit(" ") || !c.num(4, 4, &y)) return std::nullopt;
    } else if (c.lit("-")) {
      // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
      if (!c.word(3, &mon) || !c.lit("-") || !c.num(2, 2, &y)) return std::nullopt;
      // Two-digit years from 69 up belong to the 1900s: 94 is 1994, 68 is 2068.
      y += y >= 69 ? 1900 : 2000;
    } else {
      return std::nullopt;
    }
    if (!c.lit(" ") || !c.num(2, 2, &hh) || !c.lit(":") || !c.num(2, 2, &mm) || !c.lit(":") ||
        !c.num(2, 2, &ss) || !c.lit(" GMT") || !c.s.empty())
      return std::nullopt;
  } else {
    // asctime: Sun Nov  6 08:49:37 1994
    if (!c.skipWeekday() || !c.lit(" ") || !c.word(3, &mon) || !c.lit(" ")) return std::nullopt;
    // A one-digit day is padded with a second space; the result is ignored because two-digit days
    // lack it.
    c.lit(" ");
    if (!c.num(1, 2, &d) || !c.lit(" ") || !c.num(2, 2, &hh) || !c.lit(":") || !c.num(2, 2, &mm) ||
        !c.lit(":") || !c.num(2, 2, &ss) || !c.lit(" ") || !c.num(4, 4, &y) || !c.s.empty())
      return std::nullopt;
  }
  int m = monthIndex(mon);
  if (m == 0) return std::nullopt;
  return toUnix(y, m, d, hh, mm, ss);
}

std::string formatHttpDate(int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds t{seconds{unixSeconds}};
  // floor rounds down for times before 1970 too: -1 becomes 31 December 1969, 23:59:59, where
  // truncation would give a negative time of day.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  weekday wd{day};
  char buf[40];
  // %s needs a terminated string, which a string_view does not promise, hence the temporary
  // strings; they live until the call ends.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[wd.c_encoding()]).c_str(), static_cast<unsigned>(ymd.day()),
                std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]).c_str(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace kp::media
