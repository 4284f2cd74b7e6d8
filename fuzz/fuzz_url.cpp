// URL parser, reference resolution and the server address rules.
#include "app/binding.h"
#include "base/url.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  std::string_view in = fuzz::text(data, size);
  if (auto u = parseUrl(in)) {
    (void)u->hostname();
    (void)u->port();
    std::string s = u->toString();
    // What the writer gives reads again.
    fuzz::check(parseUrl(s).ok() || !u->opaque.empty() || u->host.empty());
    static const Url base = *parseUrl("https://h.example/api/x/y?z=1");
    (void)resolveReference(base, *u).toString();
  }
  (void)percentDecode(in);
  // A normalised address is its own normal form.
  std::string once = normalizeServer(in);
  fuzz::check(normalizeServer(once) == once);
  return 0;
}
