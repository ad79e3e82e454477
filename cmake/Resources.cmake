# Links files into a program as its resources (platform/resources/Resources.h):
#   vesk_add_resource(<target> NAME <resource name> FILE <file> [TYPE <integer type>])
# The type defaults to RT_RCDATA (10). A source that holds the file's bytes and
# registers them at start-up is generated at build time, so a changed file is embedded
# again. Add resources to an executable (or an object library linked into one): a
# static library would drop the registration when nothing refers to it.

function(vesk_add_resource target)
  cmake_parse_arguments(ARG "" "NAME;FILE;TYPE" "" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_FILE)
    message(FATAL_ERROR "vesk_add_resource: NAME and FILE are required")
  endif()
  if(NOT ARG_TYPE)
    set(ARG_TYPE 10)
  endif()
  string(MAKE_C_IDENTIFIER "${ARG_NAME}" symbol)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/resources/${target}_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_FILE} -DOUTPUT=${output} -DNAME=${ARG_NAME} -DTYPE=${ARG_TYPE}
            -DSYMBOL=${symbol} -P "${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake"
    DEPENDS "${ARG_FILE}" "${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake"
    COMMENT "Embedding resource ${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
