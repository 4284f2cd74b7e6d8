# kp_embed_file(<out-var> <file> <symbol>): turns a file into a C++ source
# that defines `extern const std::string_view <symbol>` in namespace kp.
function(kp_embed_file out_var file symbol)
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  # Named relative to the source tree: the generated text, and so the
  # compiler cache's key, is then the same in every checkout.
  file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${file})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DNAME=${name} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
