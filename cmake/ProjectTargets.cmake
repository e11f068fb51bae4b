# Helpers that every folder of the repository uses to declare its tests,
# fuzz targets and benchmarks in the same way.
#
#   project_add_test(NAME <name> LABELS <deliverable>... SOURCES <src>...
#                    [LIBS <lib>...] [THREADED] [TIMEOUT <seconds>] [NO_MAIN])
#     A GoogleTest program registered with CTest. LABELS name the deliverable
#     the test belongs to (setuphost, optimizer, streamport) so that
#     `ctest -L <deliverable>` runs one deliverable alone. THREADED marks
#     tests of concurrent code: they also run under ThreadSanitizer in the
#     default test command (label "threaded", build target threaded-tests).
#
#   project_add_fuzzer(NAME <name> SOURCES <src>... [LIBS <lib>...]
#                      [CORPUS <dir>] [LABELS <label>...])
#     A libFuzzer target (LLVMFuzzerTestOneInput). With BUILD_FUZZERS=ON and
#     clang it is a real fuzzer; in an ordinary test build it is linked with a
#     replay driver and every file of CORPUS runs as a regression test.
#
#   project_add_benchmark(NAME <name> SOURCES <src>... [LIBS <lib>...] [PLAIN])
#     A Google Benchmark program (PLAIN: a program with its own main that
#     prints its figures). Built only with BUILD_BENCHMARKS=ON; collected by
#     the target "benchmarks".

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
if(BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
endif()

function(project_add_test)
  cmake_parse_arguments(T "THREADED;NO_MAIN" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  endif()
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY PROJECT_THREADED_TESTS ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  # Leaks of system libraries' process-lifetime caches are not ours. A test
  # that sets its own LSAN_OPTIONS replaces this one.
  set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-system.supp")
endfunction()

function(project_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "BUILD_FUZZERS needs clang (CXX=clang++)")
    endif()
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZERS ${F_NAME})
  elseif(BUILD_TESTING)
    add_executable(${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    if(F_CORPUS)
      add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME} ${F_CORPUS})
      set_tests_properties(${F_NAME}_replay PROPERTIES LABELS "${F_LABELS};fuzz-replay" TIMEOUT 600)
    endif()
  endif()
endfunction()

function(project_add_benchmark)
  cmake_parse_arguments(B "PLAIN" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  if(B_PLAIN)
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS})
  else()
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  endif()
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${B_NAME})
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(project_finish_targets)
  get_property(threaded GLOBAL PROPERTY PROJECT_THREADED_TESTS)
  add_custom_target(threaded-tests)
  if(threaded)
    add_dependencies(threaded-tests ${threaded})
  endif()
  get_property(fuzzers GLOBAL PROPERTY PROJECT_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
endfunction()
