# The IANA time-zone database of the build host (Debian's tzdata), packed into
# a generated source so that zone names resolve without the system's own data.
find_program(KP_PYTHON3 NAMES python3 REQUIRED)
set(KP_ZONEINFO_DIR /usr/share/zoneinfo CACHE PATH "zone files packed into the executable")
if(NOT EXISTS ${KP_ZONEINFO_DIR}/tzdata.zi)
  message(FATAL_ERROR "${KP_ZONEINFO_DIR}/tzdata.zi not found: install the tzdata package (scripts/install-deps)")
endif()
set(_kp_tz_out ${CMAKE_BINARY_DIR}/generated/tzdata_archive.cpp)
add_custom_command(
  OUTPUT ${_kp_tz_out}
  COMMAND ${KP_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/pack-tzdata.py
          --zoneinfo ${KP_ZONEINFO_DIR} --out ${_kp_tz_out}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/pack-tzdata.py ${KP_ZONEINFO_DIR}/tzdata.zi
  COMMENT "Packing the time-zone database"
  VERBATIM)
set(KP_TZDATA_SOURCES ${_kp_tz_out})
