/*
 * Turns the argument list into a filled options record, or into a message and an exit code when
 * the process should stop. One table drives both lookup and usage text: parseOptions finds the row
 * for a name, asks target for the matching field and converts the value by the row's kind. Bad
 * input goes through one local helper that appends the usage text and sets code 2. Nothing is
 * printed here; the caller writes the message.
 */
#include "entry/command_line.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "base/buildinfo.h"
#include "platform/names.h"

namespace kp {

namespace {

enum class Kind { String, Bool, Int };

// One row of the option table. The kind must agree with the pointer type that target returns for
// the name, because parseOptions unpacks the variant by kind and std::get throws on a mismatch.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// In the order of the record.
const OptionDef kOptionDefs[] = {
    {"server", Kind::String, "адрес бэкенда (например https://" KP_DEFAULT_BACKEND_HOST ")"},
    {"data-dir", Kind::String, "папка для роликов и настроек"},
    {"no-browser", Kind::Bool, "не открывать окно показа (для отладки)"},
    {"windowed", Kind::Bool, "открыть в обычном окне, а не на весь экран"},
    {"reset", Kind::Bool, "сбросить привязку к точке и кэш роликов"},
    {"no-autostart", Kind::Bool, "не прописывать автозапуск"},
    {"portable", Kind::Bool, "запуск «как есть»: без установки, автозапуска и обновлений"},
    {"port", Kind::Int, "локальный порт"},
    {"worker", Kind::Bool, "служебный: процесс показа"},
    {"selfcheck", Kind::Bool, "служебный: напечатать версию и выйти"},
    {"uninstall", Kind::Bool, "остановить плеер, убрать автозапуск и удалить данные"},
    {"update-url", Kind::String, "адрес version.json для автообновления"},
};

// Maps a table name to its field in o. The last return serves update-url but also catches names
// not tested above it, so a new table row needs its own line here. The pointer is good only while
// o lives.
std::variant<std::string*, bool*, int64_t*> target(options& o, std::string_view name) {
  if (name == "server") return &o.server;
  if (name == "data-dir") return &o.dataDir;
  if (name == "no-browser") return &o.noBrowser;
  if (name == "windowed") return &o.windowed;
  if (name == "reset") return &o.reset;
  if (name == "no-autostart") return &o.noAutostart;
  if (name == "portable") return &o.portable;
  if (name == "port") return &o.port;
  if (name == "worker") return &o.worker;
  if (name == "selfcheck") return &o.selfcheck;
  if (name == "uninstall") return &o.uninstall;
  return &o.updateURL;
}

// Exact, case-sensitive match: "reset" is found, "Reset" is not. Null leaves the caller to tell
// help from an unknown option.
const OptionDef* findOption(std::string_view name) {
  for (const auto& s : kOptionDefs)
    if (name == s.name) return &s;
  return nullptr;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base in use, so one d >= base test rejects both foreign characters and digits
  // too large for the base.
  return 99;
}

}  // namespace

// Underscores may only separate digits (or follow a base prefix).
static bool underscoresOk(std::string_view s) {
  // Class of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // A prefix counts as a digit, so "0x_1" passes while "_1" fails.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<int64_t> parseIntOption(std::string_view s, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !underscoresOk(s)) return std::nullopt;
  int base = 10;
  if (s[0] == '0' && s.size() > 1) {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The negative side reaches one further: 2^63 for "-9223372036854775808", against 2^63 - 1
  // without the minus.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool any = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    any = true;
    auto ud = static_cast<uint64_t>(d);
    // Tests before multiplying, so v cannot wrap. For limit 9223372036854775807 and last digit 8,
    // (limit - 8) / 10 is 922337203685477579, below v = 922337203685477580, hence overflow; digit
    // 7 still fits. Scanning goes on so that a later bad digit is reported as a syntax error
    // instead.
    if (v > (limit - ud) / static_cast<uint64_t>(base)) overflow = true;
    else v = v * static_cast<uint64_t>(base) + ud;
  }
  // Catches a bare prefix such as "0x", which leaves no digits.
  if (!any) return std::nullopt;
  if (overflow) {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  }
  // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
  if (neg) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::string usageText() {
  std::string out = fmt::format("Usage of {}:\n", names::kExeName);
  for (const auto& s : kOptionDefs) {
    out += fmt::format("  -{}", s.name);
    if (s.kind == Kind::String) out += " string";
    if (s.kind == Kind::Int) out += " int";
    out += fmt::format("\n    \t{}\n", s.help);
  }
  return out;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  auto fail = [&](const std::string& msg) {
    r.message = msg + "\n" + usageText();
    r.exitCode = 2;
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    if (a == "--") {                         // ends the options and is consumed
      ++i;
      break;
    }
    auto arg = optionArg(a);
    if (!arg) return fail("bad flag syntax: " + a);
    // Stepping past the option first makes args[i] the candidate for a separate value.
    ++i;
    std::string_view name = arg->name;
    std::optional<std::string> value;
    if (arg->value) value = std::string(*arg->value);
    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "help" || name == "h") {
        r.message = usageText();
        r.exitCode = 0;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    auto dest = target(r.opts, name);
    if (def->kind == Kind::Bool) {
      // A switch takes a value only after '=': in "-worker false" the switch is on and "false"
      // ends the parsing.
      bool v = true;
      if (value) {
        auto b = parseBoolOption(*value);
        if (!b)
          return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        v = *b;
      }
      *std::get<bool*>(dest) = v;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like, so "-server -x" stores "-x".
      value = args[i++];
    }
    if (def->kind == Kind::String) {
      *std::get<std::string*>(dest) = *value;
    } else {
      bool range = false;
      auto n = parseIntOption(*value, &range);
      if (!n)
        return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name,
                                range ? "value out of range" : "parse error"));
      *std::get<int64_t*>(dest) = *n;
    }
  }
  // The argument that stopped the loop is included in rest; a "--" is not.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace kp
