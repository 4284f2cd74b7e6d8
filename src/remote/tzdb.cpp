#include "remote/tzdb.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kp::tzdb {

// The packed database, generated at build time.
extern const std::string_view kArchive;

namespace {

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthLength(int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLen[m - 1];
}

// ---- POSIX TZ rules -------------------------------------------------------

class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // An abbreviation: letters, or anything of letters, digits, + and - in <>.
  bool name(std::string* out) {
    if (take('<')) {
      size_t start = i_;
      while (!atEnd() && s_[i_] != '>') {
        char c = s_[i_];
        if (!isAlnum(c) && c != '+' && c != '-') return false;
        ++i_;
      }
      if (atEnd() || i_ == start) return false;
      *out = std::string(s_.substr(start, i_ - start));
      ++i_;
      return true;
    }
    size_t start = i_;
    while (!atEnd() && isAlpha(s_[i_])) ++i_;
    if (i_ - start < 3) return false;
    *out = std::string(s_.substr(start, i_ - start));
    return true;
  }

  // [+-]h[h[h]][:mm[:ss]] with hours up to maxHours; seconds, signed.
  bool hms(int maxHours, int32_t* out) {
    int sign = 1;
    if (take('-'))
      sign = -1;
    else
      take('+');
    int h = 0, m = 0, sec = 0;
    if (!number(3, &h) || h > maxHours) return false;
    if (take(':')) {
      if (!number(2, &m) || m > 59) return false;
      if (take(':') && (!number(2, &sec) || sec > 59)) return false;
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool number(int maxDigits, int* out) {
    int n = 0, digits = 0;
    while (!atEnd() && s_[i_] >= '0' && s_[i_] <= '9' && digits < maxDigits) {
      n = n * 10 + (s_[i_] - '0');
      ++i_;
      ++digits;
    }
    if (digits == 0) return false;
    *out = n;
    return true;
  }

  bool dayRule(DayRule* r) {
    if (take('J')) {
      r->kind = DayRule::kJulian1;
      if (!number(3, &r->day) || r->day < 1 || r->day > 365) return false;
    } else if (take('M')) {
      r->kind = DayRule::kMonthWeekDay;
      if (!number(2, &r->month) || r->month < 1 || r->month > 12) return false;
      if (!take('.') || !number(1, &r->week) || r->week < 1 || r->week > 5) return false;
      if (!take('.') || !number(1, &r->weekday) || r->weekday > 6) return false;
    } else {
      r->kind = DayRule::kJulian0;
      if (!number(3, &r->day) || r->day > 365) return false;
    }
    r->time = 7200;
    if (take('/') && !hms(167, &r->time)) return false;
    return true;
  }

 private:
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

  std::string_view s_;
  size_t i_ = 0;
};

// Days since 1970-01-01 of the rule's day in a year.
int64_t ruleDay(const DayRule& r, int64_t year) {
  int64_t jan1 = daysFromCivil(static_cast<int>(year), 1, 1);
  switch (r.kind) {
    case DayRule::kJulian1:
      return jan1 + r.day - 1 + (isLeap(year) && r.day >= 60 ? 1 : 0);
    case DayRule::kJulian0:
      return jan1 + r.day;
    case DayRule::kMonthWeekDay:
      break;
  }
  int64_t first = daysFromCivil(static_cast<int>(year), r.month, 1);
  int64_t firstWeekday = floorMod(first + 4, 7);  // 1970-01-01 was a Thursday; 0 = Sunday
  int64_t day = first + (r.weekday - firstWeekday + 7) % 7 + (r.week - 1) * 7;
  while (day >= first + monthLength(year, r.month)) day -= 7;
  return day;
}

// ---- the packed archive ---------------------------------------------------

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
int64_t be64(const unsigned char* p) {
  return static_cast<int64_t>(uint64_t(be32(p)) << 32 | be32(p + 4));
}

struct Entry {
  std::string_view name;
  std::string_view data;
};

std::vector<Entry> buildIndex(std::string_view archive) {
  auto* p = reinterpret_cast<const unsigned char*>(archive.data());
  size_t size = archive.size();
  if (size < 12 || archive.substr(0, 4) != "KPTZ") return {};
  uint32_t names = le32(p + 4), blobs = le32(p + 8);
  size_t pos = 12;
  struct Named {
    uint16_t blob;
    std::string_view name;
  };
  std::vector<Named> named;
  named.reserve(names);
  for (uint32_t i = 0; i < names; ++i) {
    if (pos + 3 > size) return {};
    uint16_t blob = static_cast<uint16_t>(p[pos] | p[pos + 1] << 8);
    size_t len = p[pos + 2];
    pos += 3;
    if (pos + len > size || blob >= blobs) return {};
    named.push_back({blob, archive.substr(pos, len)});
    pos += len;
  }
  if (pos + size_t(blobs) * 8 > size) return {};
  size_t dataStart = pos + size_t(blobs) * 8;
  std::vector<std::string_view> data(blobs);
  for (uint32_t i = 0; i < blobs; ++i) {
    size_t off = le32(p + pos + i * 8), len = le32(p + pos + i * 8 + 4);
    if (dataStart + off + len > size) return {};
    data[i] = archive.substr(dataStart + off, len);
  }
  std::vector<Entry> out;
  out.reserve(named.size());
  for (const auto& n : named) out.push_back({n.name, data[n.blob]});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

const std::vector<Entry>& index() {
  static const std::vector<Entry> idx = buildIndex(kArchive);
  return idx;
}

const Entry* lookup(std::string_view name) {
  const auto& idx = index();
  auto it = std::lower_bound(idx.begin(), idx.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == idx.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

// ---- calendar ---------------------------------------------------------------

int64_t daysFromCivil(int year, int month, int day) {
  int64_t y = int64_t(year) - (month <= 2 ? 1 : 0);
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t mp = (month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civilFromSeconds(int64_t seconds) {
  int64_t days = floorDiv(seconds, kDay);
  int64_t rest = seconds - days * kDay;
  CivilTime c;
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.weekday = static_cast<int>(floorMod(days + 3, 7));
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
  return c;
}

// ---- rules ------------------------------------------------------------------

std::optional<PosixRule> parsePosixRule(std::string_view text) {
  RuleReader r(text);
  PosixRule rule;
  int32_t off = 0;
  if (!r.name(&rule.std.abbr) || !r.hms(24, &off)) return std::nullopt;
  rule.std.utoff = -off;  // POSIX offsets count west of UTC
  if (r.atEnd()) return rule;
  LocalType dst;
  dst.isDst = true;
  if (!r.name(&dst.abbr)) return std::nullopt;
  dst.utoff = rule.std.utoff + 3600;
  if (!r.atEnd() && r.peek() != ',') {
    if (!r.hms(24, &off)) return std::nullopt;
    dst.utoff = -off;
  }
  if (r.atEnd()) {
    // No transition rule given: the customary United States rule.
    rule.start = {DayRule::kMonthWeekDay, 0, 3, 2, 0, 7200};
    rule.end = {DayRule::kMonthWeekDay, 0, 11, 1, 0, 7200};
  } else if (!r.take(',') || !r.dayRule(&rule.start) || !r.take(',') || !r.dayRule(&rule.end) ||
             !r.atEnd()) {
    return std::nullopt;
  }
  rule.dst = std::move(dst);
  return rule;
}

LocalType ruleAt(const PosixRule& rule, int64_t t) {
  if (!rule.dst) return rule.std;
  int64_t year = civilFromSeconds(t + rule.std.utoff).year;
  // The latest change at or before t among the neighbouring years decides.
  // When a start and an end fall on the same instant (daylight time all year
  // long), the start counts as the later one.
  bool found = false, inDst = false;
  int64_t best = 0;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    int64_t start = ruleDay(rule.start, y) * kDay + rule.start.time - rule.std.utoff;
    int64_t end = ruleDay(rule.end, y) * kDay + rule.end.time - rule.dst->utoff;
    if (end <= t && (!found || end > best)) {
      best = end;
      inDst = false;
      found = true;
    }
    if (start <= t && (!found || start >= best)) {
      best = start;
      inDst = true;
      found = true;
    }
  }
  return inDst ? *rule.dst : rule.std;
}

// ---- zone files -------------------------------------------------------------

Result<Zone> parseZone(std::string name, std::string_view data) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  constexpr size_t kHeader = 44;
  auto bad = [&](const std::string& why) { return Error{"zone " + name + ": " + why}; };
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
  };
  auto header = [&](size_t at, Counts* c) -> bool {
    if (at + kHeader > size || data.substr(at, 4) != "TZif") return false;
    const unsigned char* h = p + at + 20;
    *c = {be32(h), be32(h + 4), be32(h + 8), be32(h + 12), be32(h + 16), be32(h + 20)};
    return true;
  };

  Counts c1{};
  if (!header(0, &c1)) return bad("not a zone file");
  if (p[4] < '2') return bad("zone file version 1 is not supported");
  size_t second = kHeader + c1.time * 5 + c1.type * 6 + c1.chars + c1.leap * 8 + c1.isstd + c1.isut;
  Counts c{};
  if (second > size || !header(second, &c)) return bad("second header missing");
  if (c.type == 0 || c.type > 256) return bad("bad number of local time types");
  if (c.chars == 0) return bad("no abbreviations");
  if ((c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type))
    return bad("bad indicator counts");
  size_t pos = second + kHeader;
  uint64_t block = c.time * 9 + c.type * 6 + c.chars + c.leap * 12 + c.isstd + c.isut;
  if (block > size - pos) return bad("truncated");

  Zone z;
  z.name_ = std::move(name);
  z.times_.resize(c.time);
  z.typeOf_.resize(c.time);
  for (size_t i = 0; i < c.time; ++i) {
    z.times_[i] = be64(p + pos + i * 8);
    if (i > 0 && z.times_[i] <= z.times_[i - 1]) return bad("transitions out of order");
  }
  pos += c.time * 8;
  for (size_t i = 0; i < c.time; ++i) {
    z.typeOf_[i] = p[pos + i];
    if (z.typeOf_[i] >= c.type) return bad("bad local time type index");
  }
  pos += c.time;
  const size_t typesAt = pos;
  const size_t charsAt = pos + c.type * 6;
  std::string_view chars = data.substr(charsAt, c.chars);
  for (size_t i = 0; i < c.type; ++i) {
    const unsigned char* t = p + typesAt + i * 6;
    LocalType lt;
    lt.utoff = static_cast<int32_t>(be32(t));
    lt.isDst = t[4] != 0;
    size_t ai = t[5];
    if (ai >= chars.size()) return bad("bad abbreviation index");
    std::string_view abbr = chars.substr(ai);
    lt.abbr = std::string(abbr.substr(0, abbr.find('\0')));
    z.types_.push_back(std::move(lt));
  }
  pos += block - c.time * 9;  // leap seconds and indicators are not needed

  // Footer: a POSIX TZ rule between two line feeds. An empty or unreadable
  // rule leaves the last transition's type in force.
  if (pos < size && p[pos] == '\n') {
    size_t endLine = data.find('\n', pos + 1);
    if (endLine != std::string_view::npos && endLine > pos + 1)
      z.rule_ = parsePosixRule(data.substr(pos + 1, endLine - pos - 1));
  }
  return z;
}

LocalType Zone::at(int64_t t) const {
  if (times_.empty()) return rule_ ? ruleAt(*rule_, t) : types_[0];
  if (t < times_.front()) return types_[0];
  size_t i =
      static_cast<size_t>(std::upper_bound(times_.begin(), times_.end(), t) - times_.begin());
  if (i == times_.size() && rule_) return ruleAt(*rule_, t);
  return types_[typeOf_[i - 1]];
}

std::optional<Zone> loadZone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const Entry* e = lookup(name);
  if (!e) return std::nullopt;
  auto z = parseZone(std::string(name), e->data);
  if (!z) return std::nullopt;
  return std::move(*z);
}

std::shared_ptr<const Zone> findZone(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  auto z = loadZone(name);
  if (!z) return nullptr;
  auto shared = std::make_shared<const Zone>(std::move(*z));
  std::lock_guard<std::mutex> lock(mu);
  // Only names of the database get here, so the cache stays bounded.
  return cache.emplace(std::string(name), std::move(shared)).first->second;
}

std::vector<std::string> zoneNames() {
  std::vector<std::string> out;
  for (const auto& e : index()) out.emplace_back(e.name);
  return out;
}

}  // namespace kp::tzdb
