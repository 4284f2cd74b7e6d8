// The reader of binary time-zone files and of POSIX TZ rules.
#include "fuzz_common.h"
#include "remote/tzdb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  std::string_view in = fuzz::text(data, size);
  // Instants the program can ask about: now give or take a few centuries.
  static const int64_t instants[] = {-100'000'000'000, -1, 0, 1'700'000'000, 100'000'000'000};
  if (auto z = tzdb::parseZone("Fuzz/Zone", in)) {
    for (int64_t t : instants) (void)z->at(t);
  }
  if (auto rule = tzdb::parsePosixRule(in)) {
    for (int64_t t : instants) (void)tzdb::ruleAt(*rule, t);
  }
  for (int64_t t : instants) {
    tzdb::CivilTime c = tzdb::civilFromSeconds(t);
    fuzz::check(c.hour >= 0 && c.hour < 24 && c.minute >= 0 && c.minute < 60);
  }
  return 0;
}
