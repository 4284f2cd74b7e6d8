#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace kp {
namespace {

struct Inner {
  std::string name;
};
struct WithRaw {
  json::RawText raw;
  int64_t n = 0;
};
struct Rec {
  std::string text = "def";
  int64_t num = 7;
  bool flag = false;
  std::optional<bool> opt;
  std::vector<std::string> list;
  std::optional<Inner> inner;
};

}  // namespace
}  // namespace kp

template <>
struct kp::json::Fields<kp::Inner> {
  static constexpr auto list = std::make_tuple(field("name", &Inner::name));
};
template <>
struct kp::json::Fields<kp::WithRaw> {
  static constexpr auto list =
      std::make_tuple(field("raw", &WithRaw::raw), field("n", &WithRaw::n));
};
template <>
struct kp::json::Fields<kp::Rec> {
  static constexpr auto list = std::make_tuple(
      field("text", &Rec::text), field("num", &Rec::num), field("flag", &Rec::flag),
      field("opt", &Rec::opt), field("list", &Rec::list), field("inner", &Rec::inner));
};

namespace kp {
namespace {

using namespace std::chrono_literals;

TEST(Json, LenientDecode) {
  Rec r;
  // Case-insensitive names, exact match preferred, unknown members ignored.
  EXPECT_TRUE(json::decode(R"({"TEXT":"a","Num":3,"zzz":1})", r).ok());
  EXPECT_EQ(r.text, "a");
  EXPECT_EQ(r.num, 3);
  Rec r2;
  EXPECT_TRUE(json::decode(R"({"Text":"folded","text":"exact"})", r2).ok());
  EXPECT_EQ(r2.text, "exact");

  // A wrong-typed member keeps its value; the others are still taken.
  Rec r3;
  Status err = json::decode(R"({"num":"12","text":"b","flag":true})", r3);
  EXPECT_TRUE(err.error().is(ErrorKind::Parse));
  EXPECT_NE(err.message().find("num"), std::string::npos) << err.message();
  EXPECT_EQ(r3.num, 7);
  EXPECT_EQ(r3.text, "b");
  EXPECT_TRUE(r3.flag);

  // Fractions never land in integers.
  Rec r4;
  EXPECT_FALSE(json::decode(R"({"num":1.5})", r4));
  EXPECT_EQ(r4.num, 7);

  // null: plain fields unchanged, optional ones absent.
  Rec r5;
  r5.opt = true;
  EXPECT_TRUE(json::decode(R"({"text":null,"opt":null})", r5).ok());
  EXPECT_EQ(r5.text, "def");
  EXPECT_FALSE(r5.opt.has_value());

  // Not JSON at all, or not an object: nothing changes.
  Rec r6;
  for (const char* text : {"garbage{", "[1,2]"}) {
    Status st = json::decode(text, r6);
    EXPECT_TRUE(!st && st.error().is(ErrorKind::Parse)) << text;
  }
  EXPECT_EQ(r6.text, "def");
  EXPECT_EQ(r6.num, 7);
}

TEST(Json, EncodeOrderAndEscapes) {
  Rec r;
  r.text = "<a & b>";
  r.list = {"x"};
  std::string compact = json::encodeCompact(r);
  EXPECT_EQ(
      compact,
      R"({"text":"\u003ca \u0026 b\u003e","num":7,"flag":false,"opt":null,"list":["x"],"inner":null})");
  std::string indented = json::encodeIndented(r);
  EXPECT_EQ(indented.substr(0, 14), "{\n  \"text\": \"\\");
  EXPECT_NE(indented.back(), '\n');
  Rec back;
  EXPECT_TRUE(json::decode(indented, back).ok());
  EXPECT_EQ(back.text, "<a & b>");
}

TEST(Json, InvalidUtf8IsReplacedNotRejected) {
  Rec r;
  EXPECT_TRUE(json::decode("{\"text\":\"a\xff"
                           "b\"}",
                           r)
                  .ok());
  EXPECT_EQ(r.text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Json, FirstValueOnly) {
  Rec r;
  EXPECT_TRUE(json::decodeFirst(R"( {"text":"a}"} trailing junk)", r).ok());
  EXPECT_EQ(r.text, "a}");
}

TEST(Json, ShapeLimitsBeforeAnyTree) {
  auto nested = [](size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  auto list = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  struct Case {
    std::string text;
    std::string err;  // "" when it parses
  } cases[] = {
      {nested(64), ""},
      {nested(65), "вложенность глубже 64 уровней"},
      // Brackets, commas and escaped quotes inside strings do not count.
      {nested(63, R"(["[[[[,,,,\"[[[[]"])"), ""},
      {"{\"a\":" + nested(64) + "}", "вложенность глубже 64 уровней"},
      {list(10000), ""},
      {list(10001), "больше 10000 элементов в одном списке"},
  };
  for (const auto& c : cases) {
    Result<json::Value> v = json::parse(c.text);
    EXPECT_EQ(v.ok(), c.err.empty()) << c.text.substr(0, 80);
    if (!v) {
      EXPECT_EQ(v.error().message, c.err) << c.text.substr(0, 80);
      EXPECT_TRUE(v.error().is(ErrorKind::Parse));
    }
  }
  // Objects count their members, and all values of a text are counted.
  std::string members = "{";
  for (int i = 0; i < 10001; ++i) {
    if (i) members += ',';
    members += '"';
    members += std::to_string(i);
    members += "\":0";
  }
  members += "}";
  Result<json::Value> v = json::parse(members);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "больше 10000 элементов в одном списке");
  std::string many = "[";
  for (int i = 0; i < 30; ++i) {
    if (i) many += ',';
    many += list(9999);
  }
  many += "]";
  v = json::parse(many);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "больше 250000 значений");

  // A record's text is measured before its tree is built: 100,000 levels
  // inside a member kept as raw text are refused, not walked.
  WithRaw w;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(json::decode(R"({"raw":)" + deep + "}", w).message(), "вложенность глубже 64 уровней");
  EXPECT_EQ(w.raw.text, "");
}

TEST(Json, RawTextKeepsTheMembersText) {
  WithRaw w;
  EXPECT_TRUE(json::decode(R"({"raw":{"a": [1, 2], "b":"<x>"},"n":3})", w).ok());
  EXPECT_EQ(w.raw.text, R"({"a":[1,2],"b":"\u003cx\u003e"})");
  WithRaw missing, null;
  EXPECT_TRUE(json::decode(R"({"n":1})", missing).ok());
  EXPECT_EQ(missing.raw.text, "");
  EXPECT_TRUE(json::decode(R"({"raw":null})", null).ok());
  EXPECT_EQ(null.raw.text, "null");
}

TEST(Strings, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Url, ParseAndWrite) {
  auto u = parseUrl("HTTPS://user@Example.com:8443/a%20b/?q=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().message;
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->hostname(), "Example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a b/");
  EXPECT_EQ(u->rawQuery, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->toString(), "https://user@Example.com:8443/a%20b/?q=1#frag");

  for (const char* bad : {"http://a b.com/", "http://host:port/", "::x", "http://x/%zz", "a\x01"})
    EXPECT_FALSE(parseUrl(bad).ok()) << bad;
}

TEST(Url, HostAndPortSplitAlike) {
  struct Case {
    const char* url;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"http://a:b:80/", "a:b", "80"},        {"http://a.example:/", "a.example", ""},
      {"http://a.example/", "a.example", ""}, {"http://[::1]:8080/", "::1", "8080"},
      {"http://[::1]/", "::1", ""},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->hostname(), c.hostname) << c.url;
    EXPECT_EQ(u->port(), c.port) << c.url;
  }
}

TEST(Url, HostEscapesOnlyForNonAscii) {
  auto u = parseUrl("http://%D0%BF.example:81/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "п.example:81");
  for (const char* bad :
       {"http://x%40y.example/", "http://x%2Fy/", "http://x%3Fy/", "http://x%00y/", "http://x%7Fy/",
        "http://x%25y/", "http://[::1%25eth0]/", "http://%FF/", "http://x%4/"})
    EXPECT_FALSE(parseUrl(bad).ok()) << bad;
}

TEST(Strings, OneLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"x\n2026/12/16 00:00:00 сервер: y", "x 2026/12/16 00:00:00 сервер: y"},
      {"a\r\nb\tc\177d", "a  b c d"},
      {std::string("a\0b", 3), "a b"},
      {"a\302\205b\342\200\250c\342\200\251d", "a b c d"},  // NEL, U+2028, U+2029
      {"экран \xC2\xA0ok \xFF", "экран \xC2\xA0ok \xFF"},   // kept as written
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << c.in;
}

TEST(Url, PercentEncodeKeepsWhatItIsToldAndRoundTrips) {
  struct Case {
    std::string_view in, keep;
    bool plus;
    std::string_view out;
  } cases[] = {
      {"Az09-._~", "", false, "Az09-._~"},
      {"a b/c?d&e=ф", "", false, "a%20b%2Fc%3Fd%26e%3D%D1%84"},
      {"a b&c", "", true, "a+b%26c"},
      {"/media/a b;c,d@e", kPathKeeps, false, "/media/a%20b;c,d@e"},
      {std::string_view("\0%+", 3), "", false, "%00%25%2B"},
  };
  for (const auto& c : cases) {
    std::string out = percentEncode(c.in, c.keep, c.plus);
    EXPECT_EQ(out, c.out) << c.in;
    if (!c.plus) {
      EXPECT_EQ(percentDecode(out), std::string(c.in)) << c.in;
    }
  }
}

TEST(Url, ResolveReference) {
  auto base = parseUrl("https://h.example/api/x/y?z=1");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"/media/v.mp4", "https://h.example/media/v.mp4"},
      {"v.mp4", "https://h.example/api/x/v.mp4"},
      {"../v.mp4", "https://h.example/api/v.mp4"},
      {"http://o.example/a", "http://o.example/a"},
      {"?k=2", "https://h.example/api/x/y?k=2"},
  };
  for (const auto& c : cases) {
    auto r = parseUrl(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(resolveReference(*base, *r).toString(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace kp
