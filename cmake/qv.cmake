# Sanitizer builds: -DQV_SANITIZE=thread (ThreadSanitizer) or address
# (AddressSanitizer with LeakSanitizer). Every target is built with the
# sanitizer but those that opt out with qv_without_sanitizers; each test runs
# with the options and the suppressions of cmake/sanitizers/.
set(QV_SANITIZE "" CACHE STRING "Sanitizer of the whole build and its tests: thread, address or empty")
set_property(CACHE QV_SANITIZE PROPERTY STRINGS "" thread address)
set(QV_SANITIZER_FLAGS "")
# One entry per variable: ctest adds each ENVIRONMENT property given to
# set_tests_properties, while a list would be split by test discovery.
set(QV_TEST_ENVIRONMENT "")
set(QV_TEST_TIMEOUT 120)
set(qv_supp ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
if(QV_SANITIZE STREQUAL "thread")
  set(QV_SANITIZER_FLAGS -fsanitize=thread)
  list(APPEND QV_TEST_ENVIRONMENT ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${qv_supp}/tsan.supp:second_deadlock_stack=1:history_size=4")
elseif(QV_SANITIZE STREQUAL "address")
  set(QV_SANITIZER_FLAGS -fsanitize=address -fno-omit-frame-pointer)
  list(APPEND QV_TEST_ENVIRONMENT
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${qv_supp}/lsan.supp")
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE is thread, address or empty, not ${QV_SANITIZE}")
endif()
# Every test's processes carry the suite's mark, and every test is done
# before the check that no marked process is left (LeftoverCheck, the
# fixture's cleanup) runs: a process a test left behind fails the suite.
set(QV_TEST_MARK "QV_TEST_SUITE=${CMAKE_BINARY_DIR}")
list(APPEND QV_TEST_ENVIRONMENT ENVIRONMENT "${QV_TEST_MARK}" FIXTURES_REQUIRED qv_leftovers)
# The fuzz build: -DQV_FUZZ=ON with clang. Every object gets libFuzzer's
# coverage hooks and AddressSanitizer with UndefinedBehaviorSanitizer (any
# report aborts, so the fuzzer keeps the input); the fuzz targets alone link
# libFuzzer (fuzz/CMakeLists.txt). Only the "fuzz" target is built there.
option(QV_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(QV_SANITIZER_FLAGS)
    message(FATAL_ERROR "QV_FUZZ brings its own sanitizers; leave QV_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -g1 -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_SANITIZER_FLAGS)
  # Line tables make the reports point at lines; -O1 keeps the instrumented
  # code from being slower still. Tests get more time all the same.
  add_compile_options(${QV_SANITIZER_FLAGS} -g1 -O1)
  add_link_options(${QV_SANITIZER_FLAGS})
  set(QV_TEST_TIMEOUT 600)
endif()

# qv_without_sanitizers(<target>): builds target without the sanitizer flags
# (a static program, or one that runs where the sanitizer's runtime is not).
function(qv_without_sanitizers target)
  if(NOT QV_SANITIZER_FLAGS)
    return()
  endif()
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts ${target} ${prop})
    if(opts)
      list(REMOVE_ITEM opts ${QV_SANITIZER_FLAGS})
      set_target_properties(${target} PROPERTIES ${prop} "${opts}")
    endif()
  endforeach()
endfunction()

# qv_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#              [TEST_PROPERTIES <ctest property> <value>...])
#
# Builds the folder's sources (every *.cpp but *_test.cpp) into a static
# library <name>, and its *_test.cpp files into the test program <name>_test,
# registered with ctest.  New files are picked up without editing this file.
# TEST_PROPERTIES come after the defaults (a TIMEOUT there wins).
function(qv_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT ${QV_TEST_TIMEOUT} ${QV_TEST_ENVIRONMENT} ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
