// Every name that differs between the Windows and the Linux player is spelled
// here and nowhere else.
#pragma once

#include <array>
#include <string_view>

namespace kp::names {

inline constexpr std::string_view kProduct = "KovalendraPlayer";
inline constexpr std::string_view kDisplayName = "Kovalendra Плеер";

#if defined(_WIN32)
inline constexpr bool kWindows = true;
inline constexpr std::string_view kExeSuffix = ".exe";
inline constexpr std::string_view kExeName = "KovalendraPlayer.exe";
// A release on trial, beside the installed copy.
inline constexpr std::string_view kTrialExeName = "KovalendraPlayer.trial.exe";
inline constexpr std::string_view kUserAgentWord = "Windows";
inline constexpr std::string_view kPlatformHeader = "win";
inline constexpr std::string_view kDeviceIdPrefix = "win-";
inline constexpr std::string_view kUpdateChannel = "win";
inline constexpr std::string_view kReleaseFileName = "KovalendraPlayer.exe";
// Executable names (lower case) of browser processes that may hold our profile.
inline constexpr std::array<std::string_view, 3> kBrowserProcessNames = {"chrome.exe", "msedge.exe",
                                                                         "browser.exe"};
// Edge is recognised by its executable name alone.
inline constexpr std::string_view kEdgeCommandPrefix = "";
#else
inline constexpr bool kWindows = false;
inline constexpr std::string_view kExeSuffix = "";
inline constexpr std::string_view kExeName = "KovalendraPlayer";
inline constexpr std::string_view kTrialExeName = "KovalendraPlayer.trial";
inline constexpr std::string_view kUserAgentWord = "Linux";
inline constexpr std::string_view kPlatformHeader = "linux";
inline constexpr std::string_view kDeviceIdPrefix = "linux-";
inline constexpr std::string_view kUpdateChannel = "linux";
inline constexpr std::string_view kReleaseFileName = "KovalendraPlayer";
// Browsers looked up on PATH, in this order.
inline constexpr std::array<std::string_view, 8> kBrowserCommands = {
    "microsoft-edge-stable", "microsoft-edge", "google-chrome-stable", "google-chrome",
    "chromium",              "chromium-browser", "yandex-browser-stable", "yandex-browser"};
// Executable base names of browser processes that may hold our profile.
inline constexpr std::array<std::string_view, 6> kBrowserProcessNames = {
    "chrome", "chromium", "chromium-browser", "msedge", "yandex_browser", "browser"};
// Commands whose base name begins with this start Edge.
inline constexpr std::string_view kEdgeCommandPrefix = "microsoft-edge";
inline constexpr std::string_view kAutostartFile = "KovalendraPlayer.desktop";
#endif

}  // namespace kp::names
