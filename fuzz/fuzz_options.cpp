// The command line: arguments are the input split at NUL bytes.
#include <vector>

#include "entry/options.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  std::string_view in = fuzz::text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  ParsedOptions p = parseOptions(args);
  // A message to print exactly when the process must end now.
  fuzz::check(p.exitCode.has_value() == !p.message.empty());
  (void)parseIntOption(in);
  (void)parseBoolOption(in);
  return 0;
}
