# The fuzz harness. Every *_fuzz.cpp file defines LLVMFuzzerTestOneInput and becomes
# one fuzz target <stem>_fuzz, linked with the library of its folder.
#   - With VESK_FUZZ_LIBFUZZER=ON (clang only) the targets link clang's libFuzzer and
#     are run by hand for long, coverage-guided runs.
#   - Otherwise they link our driver (platform/testing/fuzz), which runs the seed corpus
#     in <folder>/fuzz_corpus/<stem>/ and then random mutations of it for a bounded
#     time; CTest runs each for VESK_FUZZ_SECONDS seconds (default 5).
option(VESK_FUZZ_LIBFUZZER "Link the fuzz targets with clang's libFuzzer" OFF)
set(VESK_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under CTest")

if(VESK_FUZZ_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESK_FUZZ_LIBFUZZER needs clang")
  endif()
  # Coverage for libFuzzer from the libraries under test, not only the targets' files.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# vesk_fuzz_target(FILE LIBS...): one target from one *_fuzz.cpp file.
function(vesk_fuzz_target file)
  get_filename_component(stem "${file}" NAME_WE)
  get_filename_component(dir "${file}" DIRECTORY)
  add_executable(${stem} ${file})
  target_link_libraries(${stem} PRIVATE ${ARGN})
  if(VESK_FUZZ_LIBFUZZER)
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${stem} PRIVATE vesk_fuzzdriver)
    set(corpus "${dir}/fuzz_corpus/${stem}")
    add_test(NAME fuzz.${stem} COMMAND ${stem} -max_total_time=${VESK_FUZZ_SECONDS} ${corpus})
    set_tests_properties(fuzz.${stem} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()
