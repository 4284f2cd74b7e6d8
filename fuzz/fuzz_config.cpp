// config.json as the administrator may have written it.
#include "app/config.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  Config c = parseConfig(fuzz::text(data, size));
  // The rules of the file always hold afterwards.
  fuzz::check(c.syncIntervalSec >= 10);
  fuzz::check(c.port >= 1 && c.port <= 65535);
  fuzz::check(c.fit == "fill" || c.fit == "contain" || c.fit == "cover");
  fuzz::check(!c.updateURL.empty());
  (void)json::encodeIndented(c);
  return 0;
}
