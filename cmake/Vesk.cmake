# Helpers that give every folder of the project the same shape:
#   vesk_library(NAME [SHARDS n] DEPS...)  a static library from DIR's sources (recursively),
#                                   a GoogleTest binary from its *_test.cpp files and
#                                   a benchmark binary from its *_bench.cpp files and
#                                   one fuzz target per *_fuzz.cpp file (cmake/Fuzz.cmake).
# Sources are found by glob so that adding a file needs no edit of a CMakeLists;
# a subfolder with its own CMakeLists.txt is left to that file.

function(vesk_collect out dir pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/${pattern}")
  list(FILTER found EXCLUDE REGEX "/testing/")
  # A subfolder with a CMakeLists.txt of its own builds its own targets.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  foreach(list_file IN LISTS nested)
    get_filename_component(subdir "${list_file}" DIRECTORY)
    set(kept)
    foreach(file IN LISTS found)
      string(FIND "${file}" "${subdir}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept "${file}")
      endif()
    endforeach()
    set(found ${kept})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vesk_library name)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  vesk_collect(sources ${dir} "*.cpp")
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/(programs|fixtures)/")
  if(sources)
    add_library(vesk_${name} STATIC ${sources})
    target_include_directories(vesk_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vesk_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vesk_${name} INTERFACE)
    target_include_directories(vesk_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vesk_${name} INTERFACE ${ARG_DEPS})
  endif()

  if(VESK_BUILD_TESTS)
    vesk_collect(tests ${dir} "*_test.cpp")
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE vesk_${name} vesk_testmain ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock)
      # A large binary runs as several CTest entries, each a GoogleTest shard, so that
      # its tests spread over the cores. The shards are the longest entries: their cost
      # makes CTest start them first, before the short ones fill the other cores. The
      # time-out only ends a hung run: it is far above a run on a loaded machine.
      if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
        math(EXPR last "${ARG_SHARDS} - 1")
        foreach(shard RANGE ${last})
          add_test(NAME ${name}.${shard} COMMAND ${name}_tests)
          set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT 3600 COST 1000
                               ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
        endforeach()
      else()
        add_test(NAME ${name} COMMAND ${name}_tests)
        set_tests_properties(${name} PROPERTIES TIMEOUT 3600)
      endif()
    endif()
  endif()

  if(VESK_BUILD_TESTS OR VESK_FUZZ_LIBFUZZER)
    vesk_collect(fuzzers ${dir} "*_fuzz.cpp")
    foreach(fuzzer IN LISTS fuzzers)
      vesk_fuzz_target(${fuzzer} vesk_${name} ${ARG_TEST_DEPS})
    endforeach()
  endif()

  if(VESK_BUILD_BENCHMARKS)
    vesk_collect(benches ${dir} "*_bench.cpp")
    if(benches)
      add_executable(${name}_bench ${benches})
      target_link_libraries(${name}_bench PRIVATE vesk_${name} benchmark::benchmark_main)
    endif()
  endif()
endfunction()
