# Package helpers. Every folder under src/ with a CMakeLists.txt is one package:
#   torvan_package(SRCS a.cpp b.cpp DEPS base fmt::fmt)
# makes the library named after the folder path with '/' turned into '_'
# (src/broker/pkg/pipe -> broker_pkg_pipe), and
#   torvan_tests(SRCS x_test.cpp DEPS ... [TSAN] [FUZZ] [LABELS ...])
# makes one GoogleTest program <package>_test registered with CTest.
# TSAN marks a test program as a concurrency test: the sanitizer build runs those.
# FUZZ marks a bounded random-input run: the address/undefined-behaviour build
# (make asan) runs those.

function(torvan_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(torvan_package)
  cmake_parse_arguments(P "" "" "SRCS;DEPS" ${ARGN})
  torvan_package_name(name)
  if(P_SRCS)
    add_library(${name} STATIC ${P_SRCS})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    torvan_speed_up(${name} torvan_lib_pch)
    foreach(src ${P_SRCS})
      get_filename_component(abs ${src} ABSOLUTE)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(rel IN_LIST TORVAN_UNITY_SKIP)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

function(torvan_tests)
  cmake_parse_arguments(P "TSAN;FUZZ" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  torvan_package_name(pkg)
  if(P_NAME)
    set(name ${P_NAME})
  else()
    set(name ${pkg}_test)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  add_executable(${name} ${P_SRCS})
  target_link_libraries(${name} PRIVATE ${P_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The test programs' own sources are compiled for debugging (-Og), which
  # takes half the time of -O2; the libraries they test stay as released.
  target_compile_options(${name} PRIVATE ${TORVAN_TEST_OPT})
  torvan_speed_up(${name} torvan_test_pch)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(labels ${P_LABELS})
  if(P_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  if(P_FUZZ)
    list(APPEND labels fuzz)
    add_dependencies(fuzz_tests ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "TORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TORVAN_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Optimisation of test program sources in the optimised build types.
set(TORVAN_TEST_OPT $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)

# Build time. Most of a compile here is spent on the same few external
# headers (the standard library, fmt, nlohmann/json, GoogleTest) and on the
# code their templates make in every file that uses them. Two shared
# precompiled headers take the first part: one for the libraries, one for the
# test programs (they differ in -Og and -fPIE, and a precompiled header only
# serves compiles with the flags it was made with). Unity builds take the
# second: a library's sources compile a few at a time as one file. A source
# that cannot share a unity file with the others (a name at file scope that
# another source of its library also defines) is listed in TORVAN_UNITY_SKIP
# below and compiles on its own. ccache caches compiles that use a precompiled header
# only with CCACHE_SLOPPINESS including pch_defines and time_macros (the
# Makefile sets them).
option(TORVAN_PCH "Precompiled headers for the libraries and the test programs" ON)
option(TORVAN_UNITY "Unity builds of the libraries" ON)
set(TORVAN_UNITY_BATCH 8 CACHE STRING "Sources per unity file")

set(TORVAN_UNITY_SKIP
  src/broker/client/divo/sub.cpp
  src/broker/client/rivu/jsapi.cpp
  src/broker/server/divo/server/subs.cpp
  src/broker/server/divo/server/delivery.cpp
  src/broker/server/divo/server/unsub.cpp
  src/broker/server/vuzivo/server/latency.cpp
  src/broker/server/vuzivo/server/client.cpp
  src/broker/server/vuzivo/server/leafnode.cpp
  src/connectors/grpc/queue_streams.cpp
  src/pkg/api/snapshot_binary.cpp
  src/pkg/client/queue_client.cpp
  src/pkg/client/queue_stream.cpp
  src/pkg/monitor/watchers.cpp
  src/services/array/queues.cpp
  src/services/metrics/reports.cpp
)

set(TORVAN_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <fstream>
  <functional> <map> <memory> <optional> <set> <span> <sstream> <string> <string_view>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(torvan_speed_up target pch)
  if(TORVAN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # Some dependencies bring -pthread (which defines _REENTRANT) and some do
    # not; the header serves only compiles that agree with it on that.
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  get_target_property(type ${target} TYPE)
  if(TORVAN_UNITY AND type STREQUAL "STATIC_LIBRARY")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TORVAN_UNITY_BATCH})
  endif()
endfunction()

# The owners of the two precompiled headers: targets of the same kind as
# their users (a static library, a test program), with the same flags.
if(TORVAN_PCH AND NOT TARGET torvan_lib_pch)
  find_package(fmt REQUIRED)
  find_package(GTest REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(Threads REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/torvan_pch.cpp "// precompiled header owner\n")
  file(WRITE ${CMAKE_BINARY_DIR}/torvan_test_pch.cpp "int main() { return 0; }\n")
  add_library(torvan_lib_pch STATIC ${CMAKE_BINARY_DIR}/torvan_pch.cpp)
  target_link_libraries(torvan_lib_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(torvan_lib_pch PRIVATE -pthread)
  target_precompile_headers(torvan_lib_pch PRIVATE ${TORVAN_PCH_STD})
  add_executable(torvan_test_pch ${CMAKE_BINARY_DIR}/torvan_test_pch.cpp)
  target_link_libraries(torvan_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
  target_compile_options(torvan_test_pch PRIVATE ${TORVAN_TEST_OPT} -pthread)
  target_precompile_headers(torvan_test_pch PRIVATE ${TORVAN_PCH_STD} <gtest/gtest.h>)
endif()

# Every executable target defined in dir and the folders below it.
function(torvan_executables out dir)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    torvan_executables(sub ${d})
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(torvan_bench name)
  cmake_parse_arguments(P "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${P_SRCS})
  target_link_libraries(${name} PRIVATE ${P_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Aggregate target for the sanitizer build: every test program marked TSAN.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
# And for the address/undefined-behaviour build: every test program marked FUZZ.
if(NOT TARGET fuzz_tests)
  add_custom_target(fuzz_tests)
endif()
