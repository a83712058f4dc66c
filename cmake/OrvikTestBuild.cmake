# Build mechanics of the test suites: a precompiled header of the heavy
# third-party headers (GoogleTest, GoogleMock, nlohmann-json, {fmt}, the
# standard library) and unity batches, so that each batch parses them once.
# Most of a test file's compile time went into those headers and into the
# templates they instantiate again in every file.
#
# Unity batches put several test files into one translation unit: names at
# file scope (also in anonymous namespaces) must then differ between the files
# of a suite, or one of the two files is compiled on its own (listed in
# ORVIK_TEST_OWN_UNIT_SOURCES). A redefinition or a -Wshadow error in a
# Unity/unity_*.cxx file after adding a test file means exactly that.
option(ORVIK_UNITY_TESTS "Build the test suites in unity batches" ON)
set(ORVIK_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per unity batch")
option(ORVIK_PCH_TESTS "Precompile the third-party headers of the test suites" ON)
# Compile options for the test code alone, after the build type's. The
# sanitizer builds of the test command compile the tests at -O1 (the library
# stays at the build type's level): instrumented GoogleTest code costs four
# tenths less to compile there, and the sanitizers check it just as well.
set(ORVIK_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for the test suites")

# Files outside the batches and without the precompiled header: each checks
# what its own includes bring (a macro set before the Orvik headers, or the
# absence of the full JSON header).
set(ORVIK_TEST_STANDALONE_SOURCES
  unit/compact_call_sites_test.cpp
  unit/light_headers_test.cpp
  unit/light_headers_json.cpp
  unit/log_macros_test.cpp)
# Files outside the batches (with the precompiled header): their file-local
# helpers share names with another file's of the same suite.
set(ORVIK_TEST_OWN_UNIT_SOURCES
  unit/syslog_options_test.cpp           # tlsBuilt (syslog_client_test)
  integration/metrics_updaters_test.cpp  # add (metrics_handle_requests_test)
  integration/syslog_syslogng_test.cpp   # tag, hostname, find... (syslog_rsyslog_test)
  integration/default_logger_test.cpp   # slurp (crash_handler_test)
  reliability/soak_test.cpp)             # threads (load_test)

# GCC 12 reads libstdc++ from a precompiled header without its system-header
# mark for the late warnings, and `"text" + std::string` then reports the
# false positives that -Wno-restrict already stands for.
function(_orvik_test_pch_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-array-bounds)
  endif()
endfunction()

# One precompiled header for every test target: the suites' own definitions
# (ORVIK_CRASH_CHILD, ORVIK_WITH_JOURNAL) appear in none of its headers, so
# GCC takes it for all of them.
function(_orvik_test_pch)
  if(TARGET orvik_test_pch)
    return()
  endif()
  set(_src ${PROJECT_BINARY_DIR}/orvik_test_pch.cpp)
  file(CONFIGURE OUTPUT ${_src} CONTENT "// The precompiled header's own translation unit.\n")
  add_library(orvik_test_pch OBJECT ${_src})
  target_link_libraries(orvik_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt
                                               nlohmann_json::nlohmann_json orvik_warnings)
  target_compile_features(orvik_test_pch PRIVATE cxx_std_20)
  target_precompile_headers(orvik_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional>
    <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
  _orvik_test_pch_warnings(orvik_test_pch)
  # The precompiled header is taken only with the options it was made with.
  target_compile_options(orvik_test_pch PRIVATE ${ORVIK_TEST_COMPILE_OPTIONS})
endfunction()

function(orvik_speed_up_test_target target)
  target_compile_options(${target} PRIVATE ${ORVIK_TEST_COMPILE_OPTIONS})
  get_target_property(_sources ${target} SOURCES)
  foreach(_rel ${ORVIK_TEST_STANDALONE_SOURCES})
    set(_abs ${CMAKE_CURRENT_SOURCE_DIR}/${_rel})
    if(_abs IN_LIST _sources)
      set_source_files_properties(${_abs} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  foreach(_rel ${ORVIK_TEST_OWN_UNIT_SOURCES})
    set(_abs ${CMAKE_CURRENT_SOURCE_DIR}/${_rel})
    if(_abs IN_LIST _sources)
      set_source_files_properties(${_abs} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(ORVIK_PCH_TESTS)
    _orvik_test_pch()
    target_precompile_headers(${target} REUSE_FROM orvik_test_pch)
    # A precompiled header that GCC cannot take is an error, not a slow build.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
    _orvik_test_pch_warnings(${target})
  endif()
  if(ORVIK_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${ORVIK_UNITY_TESTS_BATCH})
  endif()
endfunction()
