# The test suite as ctest tests, so that `ctest -j` runs them side by side
# and a failure names the test.
#
# Linux: every gtest test is a ctest test of its own, listed from the test
# binary when ctest starts (so building never runs it). Windows, cross-built
# and run under wine: one wine process per test would cost more than most
# tests take, so the suite runs in shards, each one process that runs every
# KP_WINE_SHARDS-th test.
#
# Labels: "wine" marks what runs the Windows build under wine (the shards,
# and the Linux tests named "...UnderWine..." that compare both builds and
# need KP_TEST_WINDOWS_TESTS); everything else is "native".
#
# Nothing is shared between tests that run side by side: every X server of a
# test picks its own display, every server its own port, every player its own
# folders, and each shard runs in a wine prefix of its own (its registry holds
# the autostart value). A test that has to share something takes a
# RESOURCE_LOCK property named after it.

include(GoogleTest)

set(KP_WINE_SHARDS 4 CACHE STRING "number of processes the Windows suite is split into under wine")

if(NOT WIN32)
  gtest_discover_tests(kovalendra_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "*-*UnderWine*"
                       PROPERTIES LABELS native TIMEOUT 300)
  # These start wine in the shared prefix (or one of their own beside it).
  gtest_discover_tests(kovalendra_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "*UnderWine*"
                       PROPERTIES LABELS wine TIMEOUT 300)
else()
  math(EXPR _last "${KP_WINE_SHARDS} - 1")
  foreach(i RANGE ${_last})
    set(name "wine.shard${i}of${KP_WINE_SHARDS}")
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-own-prefix shard${i}
                     $<TARGET_FILE:kovalendra_tests>)
    set_tests_properties(${name} PROPERTIES
      LABELS wine TIMEOUT 420
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${KP_WINE_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endif()
