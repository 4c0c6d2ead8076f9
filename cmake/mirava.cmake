# Helpers shared by every folder of the tree.
#
# mirava_library(NAME folder-name DEPS ...): one static library from src/**/*.cpp,
# public headers under include/, tests from tests/*_test.cpp (one executable each,
# or with MIRAVA_TEST_GROUPS one per label set of the folder),
# fuzz targets from fuzz/*.cpp with their corpus in fuzz/corpus/<target>/.
#
# A test file may name its CTest labels on its first line:
#   // test-labels: peer
# Without that line a test is labelled "unit". Add "tsan" to have the
# ThreadSanitizer run of CI include it. A file named *_netns_test.cpp runs
# whole inside a network namespace (see mirava_netns_test).

set_property(GLOBAL PROPERTY MIRAVA_TSAN_TESTS "")
set_property(GLOBAL PROPERTY MIRAVA_ALL_TESTS "")
set_property(GLOBAL PROPERTY MIRAVA_FUZZ_SMOKE "")
set(MIRAVA_FUZZ_SMOKE_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_smoke_main.cpp)
set(MIRAVA_TEST_SANITIZER_HOOKS ${CMAKE_CURRENT_LIST_DIR}/test_sanitizer_hooks.cpp)

find_package(GTest)
include(GoogleTest)

# CI's build: one test program per folder and label set instead of one per
# file (see mirava_test_groups); far less to compile and link. Off, every
# test file is a program of its own, as is handiest while working on one.
option(MIRAVA_TEST_GROUPS "Build each folder's tests as one program per label set, in unity batches" OFF)
set(MIRAVA_TEST_UNITY_BATCH 0 CACHE STRING
    "Test files compiled together in one unit with MIRAVA_TEST_GROUPS (0: all of a program)")

function(mirava_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MIRAVA_LIBRARIES ${name})

  if(MIRAVA_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(test_definitions
      MIRAVA_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      MIRAVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MIRAVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(test_includes ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
                      ${PROJECT_SOURCE_DIR}/testing/include)
    if(test_support AND tests)
      # Compiled once for the folder: an object library hands every test the
      # same objects, as if each listed the sources itself.
      add_library(${name}-test-support OBJECT ${test_support})
      target_include_directories(${name}-test-support PRIVATE ${test_includes})
      target_link_libraries(${name}-test-support PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock)
      target_compile_definitions(${name}-test-support PRIVATE ${test_definitions})
    endif()
    if(tests AND NOT TARGET mirava-test-sanitizer-hooks)
      # One copy of the sanitizers' suppressions in every test program.
      add_library(mirava-test-sanitizer-hooks OBJECT ${MIRAVA_TEST_SANITIZER_HOOKS})
    endif()
    foreach(test_src ${tests})
      get_filename_component(stem ${test_src} NAME_WE)
      set(target ${name}-${stem})
      add_executable(${target} ${test_src})
      target_link_libraries(${target} PRIVATE mirava-test-sanitizer-hooks)
      if(test_support)
        target_link_libraries(${target} PRIVATE ${name}-test-support)
      endif()
      target_include_directories(${target} PRIVATE ${test_includes})
      target_link_libraries(${target} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock_main)
      target_compile_definitions(${target} PRIVATE ${test_definitions})
      file(STRINGS ${test_src} first_line LIMIT_COUNT 1)
      set(labels unit)
      if(first_line MATCHES "test-labels:(.*)$")
        string(STRIP "${CMAKE_MATCH_1}" labels)
        separate_arguments(labels UNIX_COMMAND "${labels}")
      endif()
      if(test_src MATCHES "_netns_test\\.cpp$")
        set(netns_args)
        file(STRINGS ${test_src} veth_line LIMIT_COUNT 5 REGEX "^// netns: veth")
        if(veth_line)
          list(APPEND netns_args VETH)
        endif()
        mirava_netns_test(${target} LABELS ${labels} ${netns_args})
        set_property(GLOBAL APPEND PROPERTY MIRAVA_ALL_TESTS ${target})
        if("tsan" IN_LIST labels)
          set_property(GLOBAL APPEND PROPERTY MIRAVA_TSAN_TESTS ${target})
        endif()
        continue()
      endif()
      if(MIRAVA_TEST_GROUPS)
        # The program of this file alone stays buildable by name; CTest
        # runs the folder's program for this file's labels instead.
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
        list(SORT labels)
        list(REMOVE_DUPLICATES labels)
        string(JOIN "-" key ${labels})
        get_property(keys GLOBAL PROPERTY MIRAVA_TEST_GROUP_KEYS_${name})
        if(NOT key IN_LIST keys)
          set_property(GLOBAL APPEND PROPERTY MIRAVA_TEST_GROUP_KEYS_${name} ${key})
          set_property(GLOBAL PROPERTY MIRAVA_TEST_GROUP_LABELS_${name}_${key} ${labels})
        endif()
        set_property(GLOBAL APPEND PROPERTY MIRAVA_TEST_GROUP_${name}_${key} ${target})
        continue()
      endif()
      mirava_gtest(${target} ${labels})
    endforeach()
    if(MIRAVA_TEST_GROUPS AND tests)
      # At the end of the folder's CMakeLists.txt, so that what it adds to
      # the programs of single files (sources, include folders, libraries,
      # dependencies) reaches the folder's programs too.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL mirava_test_groups [[${name}]])")
    endif()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(fuzz_src ${fuzzers})
    get_filename_component(stem ${fuzz_src} NAME_WE)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
    if(MIRAVA_FUZZ)
      # The libraries are built with -fsanitize=fuzzer-no-link (top
      # CMakeLists.txt); the target adds libFuzzer's driver.
      add_executable(fuzz-${stem} ${fuzz_src})
      target_compile_options(fuzz-${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz-${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz-${stem} PRIVATE ${name})
    elseif(MIRAVA_TESTS)
      # The same target as a plain function over its corpus, so CI exercises it.
      if(NOT TARGET mirava-fuzz-smoke-main)
        # One compiled driver shared by every fuzz target.
        add_library(mirava-fuzz-smoke-main OBJECT ${MIRAVA_FUZZ_SMOKE_MAIN})
      endif()
      # The target's own source as objects of their own: CI's clang phase
      # compiles them as the fuzz build would, without linking them (a target
      # may replace operator new, which a static sanitizer runtime defines).
      add_library(fuzz-smoke-${stem}-objects OBJECT ${fuzz_src})
      target_link_libraries(fuzz-smoke-${stem}-objects PRIVATE ${name})
      add_executable(fuzz-smoke-${stem} $<TARGET_OBJECTS:fuzz-smoke-${stem}-objects>)
      target_link_libraries(fuzz-smoke-${stem} PRIVATE mirava-fuzz-smoke-main ${name})
      add_test(NAME fuzz-smoke-${stem} COMMAND fuzz-smoke-${stem} ${corpus})
      set_tests_properties(fuzz-smoke-${stem} PROPERTIES LABELS fuzz-smoke TIMEOUT 300)
      set_property(GLOBAL APPEND PROPERTY MIRAVA_ALL_TESTS fuzz-smoke-${stem})
      set_property(GLOBAL APPEND PROPERTY MIRAVA_FUZZ_SMOKE fuzz-smoke-${stem}-objects)
    endif()
  endforeach()
endfunction()

# mirava_gtest(TARGET LABELS...): registers each GoogleTest case of the
# program with CTest under the given labels.
function(mirava_gtest target)
  set(labels ${ARGN})
  gtest_discover_tests(${target}
    PROPERTIES TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
  # Labels are set after discovery: gtest_discover_tests flattens its
  # property list, so "unit;tsan" would reach CTest as LABELS unit only.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_file}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  set_property(GLOBAL APPEND PROPERTY MIRAVA_ALL_TESTS ${target})
  if("tsan" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY MIRAVA_TSAN_TESTS ${target})
  endif()
endfunction()

# mirava_test_groups(LIBRARY): with MIRAVA_TEST_GROUPS, one program per label
# set of the library's tests (tests-unit, tests-tsan-unit, tests-gui, ...),
# made of the programs of single files: their sources, include folders,
# definitions, libraries and dependencies. The sources compile in unity
# batches, which shares the headers' parsing and the code generated for
# inline functions and templates among the files of a batch; names at file
# scope must therefore differ between the test files of a folder.
function(mirava_test_groups name)
  get_property(keys GLOBAL PROPERTY MIRAVA_TEST_GROUP_KEYS_${name})
  foreach(key ${keys})
    get_property(members GLOBAL PROPERTY MIRAVA_TEST_GROUP_${name}_${key})
    get_property(labels GLOBAL PROPERTY MIRAVA_TEST_GROUP_LABELS_${name}_${key})
    set(group ${name}-tests-${key})
    foreach(list sources includes definitions options libraries dependencies)
      set(${list})
    endforeach()
    foreach(member ${members})
      foreach(pair sources:SOURCES includes:INCLUDE_DIRECTORIES definitions:COMPILE_DEFINITIONS
                   options:COMPILE_OPTIONS libraries:LINK_LIBRARIES
                   dependencies:MANUALLY_ADDED_DEPENDENCIES)
        string(REPLACE ":" ";" pair ${pair})
        list(GET pair 0 list)
        list(GET pair 1 property)
        get_target_property(values ${member} ${property})
        if(values)
          list(APPEND ${list} ${values})
        endif()
      endforeach()
    endforeach()
    foreach(list sources includes definitions options libraries dependencies)
      list(REMOVE_DUPLICATES ${list})
    endforeach()
    add_executable(${group} ${sources})
    target_include_directories(${group} PRIVATE ${includes})
    target_compile_definitions(${group} PRIVATE ${definitions})
    target_compile_options(${group} PRIVATE ${options})
    target_link_libraries(${group} PRIVATE ${libraries})
    if(dependencies)
      add_dependencies(${group} ${dependencies})
    endif()
    set_target_properties(${group} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${MIRAVA_TEST_UNITY_BATCH})
    mirava_gtest(${group} ${labels})
  endforeach()
endfunction()

# mirava_netns_test(TARGET [VETH] [LABELS ...]): runs the whole test program
# as one CTest test inside a network namespace of its own made by
# scripts/netns-run (with its veth pair when VETH is given). Every test that
# multicasts, broadcasts or binds mDNS goes through here; the runner fails,
# and with it the test, when it cannot make the namespace. A test file named
# *_netns_test.cpp is registered this way by mirava_library; a line
# "// netns: veth" among its first lines asks for the veth pair.
function(mirava_netns_test target)
  cmake_parse_arguments(ARG "VETH" "" "LABELS" ${ARGN})
  set(labels ${ARG_LABELS})
  if(NOT "peer" IN_LIST labels)
    list(APPEND labels peer)
  endif()
  list(REMOVE_ITEM labels unit)
  set(runner_args)
  if(ARG_VETH)
    set(runner_args --veth)
  endif()
  add_test(NAME ${target}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run ${runner_args} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

function(mirava_finish_test_groups)
  get_property(tsan GLOBAL PROPERTY MIRAVA_TSAN_TESTS)
  get_property(all GLOBAL PROPERTY MIRAVA_ALL_TESTS)
  if(tsan)
    add_custom_target(tsan-tests DEPENDS ${tsan})
  else()
    add_custom_target(tsan-tests)
  endif()
  if(all)
    add_custom_target(all-tests DEPENDS ${all})
  endif()
  # Every library and every fuzz target's source compiled: what the clang
  # fuzz build compiles, built by CI's clang phase.
  get_property(fuzz_smoke GLOBAL PROPERTY MIRAVA_FUZZ_SMOKE)
  get_property(libraries GLOBAL PROPERTY MIRAVA_LIBRARIES)
  add_custom_target(fuzz-sources)
  foreach(target ${fuzz_smoke} ${libraries})
    add_dependencies(fuzz-sources ${target})
  endforeach()
endfunction()

# A test program that writes the lip-model converter's synthetic SRanipal
# install (nothing when the tests are not built).
function(mirava_test_with_sranipal_fixture target)
  if(TARGET ${target})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/sranipal-convert/tests/support/tvm_fixture.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/sranipal-convert/tests)
  endif()
endfunction()
