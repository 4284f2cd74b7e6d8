// The Run value that starts the player at logon, read back from the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/wide_win.h"

namespace kp {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(AutostartValue, WritesAQuotedStringWithItsTerminatorAndRemovesIt) {
  std::string exe = "C:\\Users\\Пользователь\\AppData\\Local\\KovalendraPlayer\\app\\KovalendraPlayer.exe";
  ASSERT_TRUE(os::registerAutostart(exe));
  DWORD type = 0, bytes = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"KovalendraPlayer", RRF_RT_ANY | RRF_NOEXPAND,
                         &type, nullptr, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::wstring quoted = L"\"" + os::widen(exe) + L"\"";
  // The stored size counts the terminating zero character.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD rawBytes = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"KovalendraPlayer", nullptr, &type, nullptr, &rawBytes), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(rawBytes, (quoted.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(os::readAutostart(), "\"" + exe + "\"");

  ASSERT_TRUE(os::unregisterAutostart());
  EXPECT_FALSE(os::readAutostart().has_value());
  // A missing value is no error.
  EXPECT_TRUE(os::unregisterAutostart());
}

}  // namespace
}  // namespace kp
