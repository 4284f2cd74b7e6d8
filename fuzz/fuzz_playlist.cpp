// playlist.json: the cached playlist, a list, an empty list or null.
#include "app/app.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  ItemList items;
  (void)json::decode(fuzz::text(data, size), items);
  std::string written = json::encodeIndented(items);
  ItemList back;
  fuzz::check(json::decode(written, back).ok());
  fuzz::check(back.has_value() == items.has_value());
  if (items) fuzz::check(back->size() == items->size());
  return 0;
}
