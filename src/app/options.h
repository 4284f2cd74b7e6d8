// The options of the command line, as the process entry parsed them, and the
// reading of one argument that both the parser and the guardian (which hands
// arguments on to the processes it starts) rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kp {

struct options {
  std::string server;
  std::string dataDir;
  bool noBrowser = false;
  bool windowed = false;
  bool reset = false;
  bool noAutostart = false;
  bool portable = false;
  int64_t port = 0;
  bool worker = false;
  bool selfcheck = false;
  bool uninstall = false;
  std::string updateURL;
};

// The values a boolean option takes after an equals sign.
inline constexpr std::string_view kTrueOptionValues[] = {"1", "t", "T", "true", "TRUE", "True"};
inline constexpr std::string_view kFalseOptionValues[] = {"0", "f", "F", "false", "FALSE", "False"};

// A boolean option's value: true or false for the spellings above, nothing
// for anything else.
std::optional<bool> parseBoolOption(std::string_view s);

// An argument written as an option: -name or --name, with a value after an
// equals sign when there is one.
struct OptionArg {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The argument read as an option; nothing for an argument that does not start
// with a dash, for "-" and "--", and for a malformed one ("---x", "-=x").
std::optional<OptionArg> optionArg(std::string_view arg);

}  // namespace kp
