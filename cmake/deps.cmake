# Third-party libraries. Header-only ones (Boost.Beast/Asio, nlohmann-json,
# fmt) come from Debian's packages; for the cross build their include folders
# are exposed through a folder of links so that no host system header leaks
# into the Windows build. fmt's compiled part is built once, in
# src/base/fmt_compiled.cpp.
add_library(kp_deps INTERFACE)
set(_kp_hdr ${CMAKE_BINARY_DIR}/thirdparty-include)
file(MAKE_DIRECTORY ${_kp_hdr})
foreach(d boost nlohmann fmt)
  if(NOT EXISTS ${_kp_hdr}/${d})
    file(CREATE_LINK /usr/include/${d} ${_kp_hdr}/${d} SYMBOLIC)
  endif()
endforeach()
target_include_directories(kp_deps SYSTEM INTERFACE ${_kp_hdr})
target_compile_definitions(kp_deps INTERFACE BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED)

find_package(Threads REQUIRED)
if(WIN32)
  target_compile_definitions(kp_deps INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  target_link_libraries(kp_deps INTERFACE
    /usr/${KP_MINGW}/lib/libgcrypt.a /usr/${KP_MINGW}/lib/libgpg-error.a
    winhttp crypt32 ws2_32 mswsock advapi32 shell32 ole32 user32 Threads::Threads)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KP_PC REQUIRED IMPORTED_TARGET libgcrypt libcurl x11 xrandr xscrnsaver xext xcb xcb-randr xcb-screensaver)
  target_link_libraries(kp_deps INTERFACE PkgConfig::KP_PC Threads::Threads)
endif()
