# Helpers that give every package the same shape: one library target per folder, its tests
# beside it.

# z7_library(<target> SOURCES ... [DEPS ...])
function(z7_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# z7_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# Every test case runs in a process of its own, so process-wide state (the abort signal,
# the device status) starts fresh in each.
function(z7_test target)
  if(NOT Z7_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A parallel ctest run starts the costliest cases first, so that a minute-long case does not
  # start last and leave one core running it alone.
  if("long" IN_LIST ARG_LABELS)
    set(cost 100)
  elseif("e2e" IN_LIST ARG_LABELS)
    set(cost 10)
  else()
    set(cost 1)
  endif()
  set(properties COST ${cost})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} PROPERTIES ${properties} DISCOVERY_TIMEOUT 30)
  set_property(GLOBAL APPEND PROPERTY Z7_TEST_TARGETS ${target})
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY Z7_CONCURRENCY_TEST_TARGETS ${target})
  endif()
endfunction()

# z7_test_groups(): after every package is added, the targets `z7_tests` (every test program)
# and `z7_concurrency_tests` (those labelled concurrency), so that a sanitizer tree compiles
# only what its suite runs, and no benchmark.
function(z7_test_groups)
  if(NOT Z7_BUILD_TESTS)
    return()
  endif()
  get_property(all GLOBAL PROPERTY Z7_TEST_TARGETS)
  get_property(concurrency GLOBAL PROPERTY Z7_CONCURRENCY_TEST_TARGETS)
  add_custom_target(z7_tests DEPENDS ${all})
  add_custom_target(z7_concurrency_tests DEPENDS ${concurrency})
endfunction()

# z7_benchmark(<target> SOURCES ... [DEPS ...])
# A Google Benchmark program, built beside the tests but never run by ctest.
function(z7_benchmark target)
  if(NOT Z7_BUILD_TESTS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
