// state.json: the binding, with a token in plain or protected form.
#include "app/app.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  bool plain = false;
  State s = decodeState(fuzz::text(data, size), &plain);
  // What is read is written again without loss of the fields read.
  State back;
  fuzz::check(json::decode(json::encodeIndented(s), back).ok());
  fuzz::check(back.server == s.server && back.deviceID == s.deviceID &&
              back.pairingCode == s.pairingCode && back.locationCode == s.locationCode &&
              back.deviceToken == s.deviceToken);
  return 0;
}
