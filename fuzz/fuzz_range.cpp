// The media route's readers: Range headers, HTTP dates and file names.
#include <cstring>

#include "fuzz_common.h"
#include "localserver/media.h"
#include "localserver/routes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kp::fuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kp;
  // The first eight bytes are the file's size, the rest is the header.
  uint64_t fileSize = 0;
  if (size >= 8) {
    std::memcpy(&fileSize, data, 8);
    data += 8;
    size -= 8;
  }
  fileSize >>= (fileSize & 63);  // small sizes as often as large ones
  std::string_view in = fuzz::text(data, size);
  media::ByteRange r;
  if (media::parseRange(in, fileSize, &r) == media::RangeKind::Partial) {
    fuzz::check(r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start);
  }
  if (auto t = media::parseHttpDate(in)) (void)media::formatHttpDate(*t);
  std::string name = media::lastElement(in);
  if (media::servableName(name))
    fuzz::check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  (void)media::containsDotDot(in);
  (void)localserver::cleanPath(in);
  return 0;
}
