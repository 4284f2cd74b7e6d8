#include "base/json.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace kp::json {

std::string kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_float: return "number " + v.dump();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "number " + v.dump();
    default: return "value";
  }
}

bool equalFold(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

Status checkLimits(std::string_view t, const Limits& limits) {
  auto beyond = [](std::string why) { return Error::of(ErrorKind::Parse, std::move(why)); };
  // Commas seen in each open array or object, outermost first; the stack
  // never grows past the depth limit.
  std::vector<size_t> commas;
  size_t values = 1;
  bool inStr = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (inStr) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inStr = false;
      continue;
    }
    switch (c) {
      case '"':
        inStr = true;
        break;
      case '[':
      case '{':
        if (commas.size() >= limits.maxDepth)
          return beyond(fmt::format("вложенность глубже {} уровней", limits.maxDepth));
        commas.push_back(0);
        ++values;
        break;
      case ']':
      case '}':
        if (!commas.empty()) commas.pop_back();
        break;
      case ',':
        if (commas.empty()) break;
        if (++commas.back() >= limits.maxEntries)
          return beyond(fmt::format("больше {} элементов в одном списке", limits.maxEntries));
        ++values;
        break;
      default:
        continue;
    }
    if (values > limits.maxValues)
      return beyond(fmt::format("больше {} значений", limits.maxValues));
  }
  return {};
}

Result<Value> parse(std::string_view text, const Limits& limits) {
  if (Status within = checkLimits(text, limits); !within) return within.error();
  std::string clean = sanitizeUtf8(text);
  try {
    return Value::parse(clean);
  } catch (const Value::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      auto close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return Error::of(ErrorKind::Parse, std::move(msg));
  }
}

std::string dump(const Value& v, int indent) {
  std::string s;
  try {
    s = v.dump(indent, ' ', false, Value::error_handler_t::replace);
  } catch (...) {
    return {};
  }
  // <, > and & can only stand inside strings in serialised JSON.
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

size_t firstValueLength(std::string_view t) {
  size_t i = 0;
  auto ws = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < t.size() && ws(t[i])) ++i;
  if (i >= t.size()) return 0;
  char c = t[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inStr = false;
    for (; i < t.size(); ++i) {
      char x = t[i];
      if (inStr) {
        if (x == '\\') ++i;
        else if (x == '"') inStr = false;
        continue;
      }
      if (x == '"') inStr = true;
      else if (x == '{' || x == '[') ++depth;
      else if (x == '}' || x == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return 0;
  }
  if (c == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') ++i;
      else if (t[i] == '"') return i + 1;
    }
    return 0;
  }
  while (i < t.size() && !ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != '{' &&
         t[i] != '[' && t[i] != '"')
    ++i;
  return i;
}

}  // namespace kp::json
