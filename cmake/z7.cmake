# Helpers that give every package the same shape: one library target per folder, its tests
# beside it.

# z7_library(<target> SOURCES ... [DEPS ...])
function(z7_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# z7_uninstrumented(<target>): in the address tree, compiles the target with the plain tree's
# options, for the test doubles of the cloud's servers, which are not under test: their compiles
# then come from the compiler cache that the plain tree filled (instrumented at -O2, the two
# took 386 of that tree's 2926 compile seconds in a cold run; the address tree keeps line
# tables only, as the plain tree of scripts/test does). The calls into them and the memory they
# allocate are still checked, as for SQLCipher. The thread tree keeps them instrumented:
# ThreadSanitizer must see every synchronisation of the threads it watches.
function(z7_uninstrumented target)
  if(Z7_SANITIZE STREQUAL "address")
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${Z7_WARNINGS} -g1)
  endif()
endfunction()

# z7_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# Every test case runs in a process of its own, so process-wide state (the abort signal,
# the configuration) starts fresh in each; scripts/test-whole also runs each program whole.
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
  # A cross build's programs run under its emulator (wine), and are listed when ctest first runs
  # them rather than at the end of their link: building the tree then needs no wine and starts no
  # Windows program (scripts/test builds it beside the Linux stages, at the lowest priority).
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  else()
    set(discovery POST_BUILD)
  endif()
  gtest_discover_tests(${target} PROPERTIES ${properties} DISCOVERY_TIMEOUT 30 DISCOVERY_MODE ${discovery})
  set_property(GLOBAL APPEND PROPERTY Z7_TEST_TARGETS ${target})
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY Z7_CONCURRENCY_TEST_TARGETS ${target})
  endif()
endfunction()

# z7_build_path(<target> <NAME> <path>): defines NAME, for a test that runs a
# program or reads a file of the project, as the path relative to the build tree; at run time
# z7::testing::InBuildTree() (test/support/build_tree.h) makes it absolute. An absolute path would
# differ from clone to clone and keep each clone's compile of the test out of the shared cache.
function(z7_build_path target name path)
  target_compile_definitions(${target} PRIVATE ${name}="$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>")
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

# z7_project_targets(<out> <type regex>): every target the project's folders define whose TYPE
# matches the regex, in folder order.
function(z7_project_targets out type_regex)
  set(found)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "${type_regex}")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# z7_unity_build(): with Z7_UNITY_BUILD, after every package is added, each target of the
# project compiles its C++ sources in batches of up to Z7_UNITY_BATCH, one compile per batch,
# so that the headers shared by a package (Boost, GoogleTest, the JSON library) are read and
# instantiated once per batch instead of once per file. A batch names its sources by their path
# relative to itself: the build folders sit inside the source tree, so clones in other folders
# write the same batches and hit the same compiler cache. CMake's own unity build names them by
# absolute path, which no other clone can share.
function(z7_unity_build)
  if(NOT Z7_UNITY_BUILD)
    return()
  endif()
  z7_project_targets(all_targets "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
  # A source compiled into two targets stays a compile of its own in both: the linker then takes
  # it from whichever archive comes first, where a batch holding it beside other code would
  # define it twice.
  set(seen)
  set(shared)
  foreach(target IN LISTS all_targets)
    z7_cpp_sources(${target} sources_of_${target})
    foreach(source IN LISTS sources_of_${target})
      if(source IN_LIST seen)
        list(APPEND shared ${source})
      endif()
    endforeach()
    list(APPEND seen ${sources_of_${target}})
  endforeach()
  foreach(target IN LISTS all_targets)
    set(own ${sources_of_${target}})
    list(REMOVE_ITEM own ${shared})
    z7_unity_batches(${target} "${own}")
  endforeach()
endfunction()

# z7_cpp_sources(<target> <out>): the target's own .cpp sources, as absolute paths.
function(z7_cpp_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(result)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
      list(APPEND result ${absolute})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# z7_unity_batches(<target> <batched sources>): replaces those of the target's sources (absolute
# paths) by batches of up to Z7_UNITY_BATCH that include them.
function(z7_unity_batches target batched)
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
    if(NOT absolute IN_LIST batched)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(batch_dir ${binary_dir}/z7_unity)
  set(index 0)
  set(first 0)
  while(first LESS count)
    list(SUBLIST batched ${first} ${Z7_UNITY_BATCH} members)
    set(content "")
    foreach(source IN LISTS members)
      file(RELATIVE_PATH relative ${batch_dir} ${source})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(batch ${batch_dir}/${target}_${index}.cpp)
    z7_write_batch(${batch} "${content}")
    list(APPEND kept ${batch})
    math(EXPR index "${index} + 1")
    math(EXPR first "${first} + ${Z7_UNITY_BATCH}")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Writes a batch only when its text changes, so that configuring again recompiles nothing.
function(z7_write_batch path content)
  file(CONFIGURE OUTPUT ${path} CONTENT "// Generated by the build: one compile for these sources.\n${content}" @ONLY)
endfunction()
