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
# Tests that share something outside their own process take a RESOURCE_LOCK
# named after it, and ctest runs no two holders of one lock at once. Each
# entry of the lists below is "<lock>=<gtest filter>".

include(GoogleTest)

# Linux: nothing shared so far. Every X server of a test picks its own
# display, every server its own port, every player its own folders.
set(KP_NATIVE_LOCKS)

# Windows: the autostart value lives in the wine prefix's registry
# (HKCU\...\Run), one for every process of the prefix; every test that
# installs or uninstalls the player writes or removes it.
set(KP_WINE_LOCKS
    "autostart=AutostartValue.*:WholePlayer.*:UpdateAtStart.*")

set(KP_WINE_SHARDS 4 CACHE STRING "number of processes the Windows suite is split into under wine")

# "<lock>=<filter>" -> lock and filter in _lock and _filter.
macro(_kp_lock_entry entry)
  string(FIND "${entry}" "=" _eq)
  string(SUBSTRING "${entry}" 0 ${_eq} _lock)
  math(EXPR _eq "${_eq} + 1")
  string(SUBSTRING "${entry}" ${_eq} -1 _filter)
endmacro()

if(NOT WIN32)
  set(_locked)
  foreach(entry IN LISTS KP_NATIVE_LOCKS)
    _kp_lock_entry("${entry}")
    gtest_discover_tests(kovalendra_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${_filter}-*UnderWine*"
                         PROPERTIES LABELS native RESOURCE_LOCK ${_lock} TIMEOUT 300)
    string(APPEND _locked ":${_filter}")
  endforeach()
  gtest_discover_tests(kovalendra_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "*-*UnderWine*${_locked}"
                       PROPERTIES LABELS native TIMEOUT 300)
  # These start wine in the shared prefix (or one of their own beside it).
  gtest_discover_tests(kovalendra_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "*UnderWine*"
                       PROPERTIES LABELS wine TIMEOUT 300)
else()
  set(_locked)
  foreach(entry IN LISTS KP_WINE_LOCKS)
    _kp_lock_entry("${entry}")
    add_test(NAME "wine.${_lock}" COMMAND kovalendra_tests "--gtest_filter=${_filter}")
    set_tests_properties("wine.${_lock}" PROPERTIES LABELS wine RESOURCE_LOCK ${_lock} TIMEOUT 900)
    string(APPEND _locked ":${_filter}")
  endforeach()
  string(SUBSTRING "${_locked}" 1 -1 _locked)
  math(EXPR _last "${KP_WINE_SHARDS} - 1")
  foreach(i RANGE ${_last})
    set(name "wine.shard${i}of${KP_WINE_SHARDS}")
    add_test(NAME ${name} COMMAND kovalendra_tests "--gtest_filter=-${_locked}")
    set_tests_properties(${name} PROPERTIES
      LABELS wine TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${KP_WINE_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endif()
