// Device token at rest on Windows: the data protection API in the current
// user's scope.
#include <windows.h>

#include <cstring>
// after windows.h
#include <wincrypt.h>

#include "platform/protect.h"
#include "platform/wide_win.h"

namespace kp::os {
namespace {

// Frees a buffer that the data protection API allocated.
struct LocalBlob {
  DATA_BLOB b{0, nullptr};
  ~LocalBlob() {
    if (b.pbData) {
      SecureZeroMemory(b.pbData, b.cbData);
      LocalFree(b.pbData);
    }
  }
};

DATA_BLOB inBlob(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  if (plain.size() > MAXDWORD) return Error{"protect: data too large"};
  DATA_BLOB in = inBlob(plain);
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    return Error{"protect: " + winErrorText(GetLastError())};
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

Result<std::string> unprotectSecret(std::string_view blob) {
  if (blob.empty()) return Error{"unprotect: empty data"};
  if (blob.size() > MAXDWORD) return Error{"unprotect: data too large"};
  DATA_BLOB in = inBlob(blob);
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.b))
    return Error{"unprotect: " + winErrorText(GetLastError())};
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

bool looksProtected(std::string_view blob) {
  // A data-protection blob starts with the structure version 1 (a 32-bit
  // little-endian number) and the provider identifier (16 bytes).
  static const unsigned char kVersion[] = {0x01, 0x00, 0x00, 0x00};
  return blob.size() > 20 && std::memcmp(blob.data(), kVersion, sizeof kVersion) == 0;
}

Status removeProtectionKey() { return {}; }

}  // namespace kp::os
