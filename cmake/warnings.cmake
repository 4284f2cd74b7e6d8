function(kp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 at -O2 and -O3 warns of overlapping copies and of copies out of
  # bounds inside std::string's inlined code when a literal or a short string
  # is assigned or appended (GCC bug 105329 and its kin, fixed in 13). Which
  # copies it warns of changes with what it inlined.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()
