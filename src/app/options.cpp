/*
 * Reads single command-line arguments and boolean option values, matching spellings exactly.
 */
#include "app/options.h"

namespace kp {

std::optional<bool> parseBoolOption(std::string_view s) {
  for (std::string_view v : kTrueOptionValues)
    if (s == v) return true;
  for (std::string_view v : kFalseOptionValues)
    if (s == v) return false;
  return std::nullopt;
}

std::optional<OptionArg> optionArg(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  // "--reset=true" gives name "reset" and value "true"; "---x" leaves "-x" and is refused. The
  // views point into arg, which must outlive them.
  std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
  if (body.empty() || body[0] == '-' || body[0] == '=') return std::nullopt;
  OptionArg out{body, std::nullopt};
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    out.name = body.substr(0, eq);
    out.value = body.substr(eq + 1);
  }
  return out;
}

}  // namespace kp
