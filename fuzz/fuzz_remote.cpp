// The point's settings from the backend (and remote.json), with the time
// rules that run on them.
#include "fuzz_common.h"
#include "remote/remote_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  auto rc = parseRemote(fuzz::text(data, size));
  std::string text = encodeRemote(rc.get());
  // The file form reads back as the same settings.
  fuzz::check(encodeRemote(parseRemote(text).get()) == text);
  if (rc) {
    int v = rc->volume();
    fuzz::check(v >= 0 && v <= 100);
    if (rc->area) {
      fuzz::check(rc->area->valid());
      (void)rc->area->cssFit();
    }
    for (int minute : {0, 1, 419, 420, 1439}) {
      (void)rc->mutedAt(minute);
      for (int day = 0; day < 7; ++day) (void)rc->blackAt(day, minute);
    }
    (void)hm(rc->muteFrom);
  }
  std::string line = describeRemote(rc.get());
  fuzz::check(line.find('\n') == std::string::npos);
  return 0;
}
