// The command line of the player: the parser that fills the options record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"

namespace kp {

// Outcome of parsing: either the options, or the text to print on the
// console error stream together with the exit code (2 for an error, 0 for
// -h/-help).
struct ParsedOptions {
  options opts;
  std::vector<std::string> rest;  // arguments after the first non-option
  std::optional<int> exitCode;    // set when the process must end now
  std::string message;            // error line and usage, for the error stream
};

// Parses the arguments that follow the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text: every option with its help text.
std::string usageText();

// Parses an integer as the option parser does: optional sign, base prefixes
// 0x, 0o, 0b and a leading 0 for octal, underscores between digits.
std::optional<int64_t> parseIntOption(std::string_view s, bool* outOfRange = nullptr);

}  // namespace kp
