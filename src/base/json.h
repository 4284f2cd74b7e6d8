// A thin record layer over nlohmann-json.
//
// Reading is lenient: member names match without regard to ASCII letter case
// (an exact match preferred), unknown members are ignored, a member of the
// wrong type keeps the field's value and is reported while the other members
// are still taken, and null leaves a plain field unchanged and makes an
// optional one absent. Text that is not well-formed JSON changes nothing.
//
// Writing keeps the record's field order and writes <, > and & inside strings
// as \u003c, \u003e and \u0026.
//
// Every text is measured before a tree is built from it: nesting deeper than
// Limits::maxDepth, more than maxEntries elements in one array or members in
// one object, or more than maxValues values in all make it undecodable. The
// limits of a record type are LimitsFor<T> (the defaults unless specialised).
//
// A record describes its fields once:
//
//   struct Item { int64_t id = 0; std::string label; };
//   template <> struct kp::json::Fields<Item> {
//     static constexpr auto list = std::make_tuple(
//         kp::json::field("id", &Item::id), kp::json::field("label", &Item::label));
//   };
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kp::json {

using Value = nlohmann::ordered_json;

// The shape that a text may have. The depth keeps every recursive walk of a
// tree (copy, dump, decoding) short; the counts keep the tree's size and the
// work of building it (an object looks each new member's name up among the
// earlier ones) in proportion to what the program ever needs.
struct Limits {
  size_t maxDepth = 64;
  size_t maxEntries = 10000;
  size_t maxValues = 250000;
};

// The limits for decoding a T; specialise to widen or narrow them.
template <class T>
struct LimitsFor {
  static constexpr Limits value{};
};

// A JSON value kept as its compact text: "" when the member was missing,
// "null" for null. Handed on to be decoded later by its user.
struct RawText {
  std::string text;
};

template <class R, class M>
struct FieldDef {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// Specialise with `static constexpr auto list = std::make_tuple(field(...), ...)`.
template <class R>
struct Fields;

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Collects the first type error while decoding goes on.
struct DecodeErrors {
  std::string first;
  void add(std::string msg) {
    if (first.empty()) first = std::move(msg);
  }
};

std::string kindName(const Value& v);
bool equalFold(std::string_view a, std::string_view b);

// Serialises with <, > and & escaped. indent < 0: compact.
std::string dump(const Value& v, int indent);

// ---- decoding ---------------------------------------------------------------

template <class T>
void decodeInto(const Value& v, T& out, DecodeErrors& errs, std::string_view where);

template <class R>
void decodeRecord(const Value& v, R& out, DecodeErrors& errs, std::string_view where) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    errs.add("cannot unmarshal " + kindName(v) + " into " +
             (where.empty() ? std::string("object") : "field " + std::string(where)) +
             " of type object");
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool done = false;
    // Exact match first, then the first field whose name folds to the key.
    for (int pass = 0; pass < 2 && !done; ++pass) {
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& fd) {
              if (done) return;
              bool match = pass == 0 ? fd.key == key : equalFold(fd.key, key);
              if (!match) return;
              done = true;
              decodeInto(it.value(), out.*(fd.member), errs, fd.key);
            };
            (one(f), ...);
          },
          Fields<R>::list);
    }
  }
}

template <class T>
void decodeInto(const Value& v, T& out, DecodeErrors& errs, std::string_view where) {
  auto typeErr = [&](const char* want) {
    errs.add("cannot unmarshal " + kindName(v) + " into " +
             (where.empty() ? std::string("value") : "field " + std::string(where)) + " of type " +
             want);
  };
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner = out.value_or(typename T::value_type{});
    DecodeErrors local;
    decodeInto(v, inner, local, where);
    if (local.first.empty())
      out = std::move(inner);
    else
      errs.add(local.first);
  } else if constexpr (IsRecord<T>::value) {
    decodeRecord(v, out, errs, where);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, RawText>) {
    out.text = dump(v, -1);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return;
    if (!v.is_string()) return typeErr("string");
    out = v.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return typeErr("bool");
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      auto x = v.template get<int64_t>();
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          x > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return typeErr("integer");
      out = static_cast<T>(x);
    } else if (v.is_number_unsigned()) {
      auto x = v.template get<uint64_t>();
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeErr("integer");
      out = static_cast<T>(x);
    } else {
      return typeErr("integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return;
    if (!v.is_number()) return typeErr("number");
    out = v.template get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return typeErr("array");
    T result;
    result.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type x{};
      decodeInto(e, x, errs, where);
      result.push_back(std::move(x));
    }
    out = std::move(result);
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) return typeErr("object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type x{};
      decodeInto(it.value(), x, errs, where);
      out[it.key()] = std::move(x);
    }
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON record layer");
  }
}

// Whether a text stays within the limits; if not, why (kind Parse). Only the
// brackets, commas and quotes outside strings are looked at: no tree is
// built, and a text that is not JSON at all is left for the parser to report.
Status checkLimits(std::string_view text, const Limits& limits);

// Parses text (invalid UTF-8 is replaced by U+FFFD first). A syntax error,
// or a text beyond the limits, is an error of kind Parse with the message.
Result<Value> parse(std::string_view text, const Limits& limits = Limits{});

// Decodes text into a record. The first error has kind Parse.
template <class T>
Status decode(std::string_view text, T& out) {
  Result<Value> v = parse(text, LimitsFor<T>::value);
  if (!v) return v.error();
  DecodeErrors errs;
  decodeInto(*v, out, errs, "");
  if (!errs.first.empty()) return Error::of(ErrorKind::Parse, std::move(errs.first));
  return {};
}

// Decodes the first JSON value of the text and ignores what follows it, as a
// stream decoder reading one value does.
template <class T>
Status decodeFirst(std::string_view text, T& out);

// ---- encoding ---------------------------------------------------------------

template <class T>
Value toValue(const T& x) {
  if constexpr (IsOptional<T>::value) {
    if (!x) return Value(nullptr);
    return toValue(*x);
  } else if constexpr (IsRecord<T>::value) {
    Value obj = Value::object();
    std::apply([&](const auto&... f) { ((obj[std::string(f.key)] = toValue(x.*(f.member))), ...); },
               Fields<T>::list);
    return obj;
  } else if constexpr (IsVector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : x) arr.push_back(toValue(e));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    Value obj = Value::object();
    for (const auto& [k, e] : x) obj[k] = toValue(e);  // std::map: ascending byte order
    return obj;
  } else if constexpr (std::is_same_v<T, RawText>) {
    if (x.text.empty()) return Value(nullptr);
    Result<Value> v = parse(x.text);
    return v ? std::move(*v) : Value(nullptr);
  } else {
    return Value(x);
  }
}

template <class T>
std::string encodeCompact(const T& x) {
  return dump(toValue(x), -1);
}
template <class T>
std::string encodeIndented(const T& x) {
  return dump(toValue(x), 2);
}

// Length of the first complete JSON value in text (after leading white
// space), or 0 when there is none.
size_t firstValueLength(std::string_view text);

template <class T>
Status decodeFirst(std::string_view text, T& out) {
  size_t n = firstValueLength(text);
  if (n == 0) return decode(text, out);  // reports the syntax error
  return decode(text.substr(0, n), out);
}

}  // namespace kp::json
