// The version block of the shipped executable: what Explorer and installers
// show must be the version the program carries and prints.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/globals.h"
#include "platform/wide_win.h"
#include "testing/testutil.h"

namespace kp {
namespace {

// Compares both the string table and the binary version numbers with programVersion().
TEST(VersionBlock, CarriesTheProgramsVersion) {
  std::wstring exe = os::widen(testing::playerExe());
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << testing::playerExe();
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  auto text = [&](const wchar_t* name) {
    // Strings are looked up under this one language and code page key; a block that files them
    // under another key yields empty text and fails the comparisons.
    std::wstring q = std::wstring(L"\\StringFileInfo\\041904b0\\") + name;
    void* p = nullptr;
    UINT n = 0;
    if (!VerQueryValueW(block.data(), q.c_str(), &p, &n) || n == 0) return std::string();
    // For string values n counts characters including the closing null, which is dropped here; the
    // check for 0 above keeps n - 1 from wrapping.
    return os::narrow(std::wstring(static_cast<const wchar_t*>(p), n - 1));
  };
  const std::string version = programVersion();
  EXPECT_EQ(text(L"FileVersion"), version);
  EXPECT_EQ(text(L"ProductVersion"), version);
  EXPECT_EQ(text(L"OriginalFilename"), "KovalendraPlayer.exe");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  // Each 32-bit field packs two 16-bit numbers: 0x00010002 and 0x00030000 give "1.2.3". The fourth
  // number is not compared.
  std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS));
  // A prefix match, so the program's version may carry a suffix after the three numbers.
  EXPECT_EQ(version.rfind(numbers, 0), 0u) << numbers << " vs " << version;
}

}  // namespace
}  // namespace kp
