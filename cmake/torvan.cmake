# Package helpers. Every folder under src/ with a CMakeLists.txt is one package:
#   torvan_package(SRCS a.cpp b.cpp DEPS base fmt::fmt)
# makes the library named after the folder path with '/' turned into '_'
# (src/broker/pkg/pipe -> broker_pkg_pipe), and
#   torvan_tests(SRCS x_test.cpp DEPS ... [TSAN] [FUZZ] [LABELS ...] [ALONE]
#                [TIMEOUT s] [FILTER f] [ENV VAR=value ...]
#                [DEFINES NAME=value ...] [DEPENDS target ...] [INCLUDES dir ...])
# registers the CTest entry <package>_test (or NAME). The entries of a folder
# (a package under src/, or a folder of tests/) that the same builds build
# (the same TSAN and FUZZ marks) run one GoogleTest program,
# <package>_[tsan_][fuzz_]tests (tests_<folder>_... under tests/), each with
# a filter for the test suites of its own sources. The program is made at the
# end of the folder, so what its entries need of it goes in the call:
# DEFINES (compile definitions), DEPENDS (programs the tests start), INCLUDES,
# and for the entry FILTER (a GoogleTest filter of its own) and ENV (added to
# its environment); torvan_tests_also adds a further entry on the same
# program. ALONE keeps a program of its own under the entry's name, made at
# once, for sources that have a main of their own or that cannot share a
# program.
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

# A test program of its own with its one CTest entry.
function(torvan_test_alone name srcs deps labels defines depends includes filter timeout env)
  torvan_test_program(${name} "${srcs}" "${deps}" "${labels}")
  torvan_test_target_extras(${name} "${defines}" "${depends}" "${includes}")
  set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_PROGRAM ${name})
  set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_OTHERS "")
  torvan_test_entry(${name} ${name} "${filter}" ${timeout} "${labels}" "${env}")
endfunction()

function(torvan_tests)
  cmake_parse_arguments(P "TSAN;FUZZ;ALONE" "NAME;TIMEOUT;FILTER" "SRCS;DEPS;LABELS;DEFINES;DEPENDS;INCLUDES;ENV" ${ARGN})
  torvan_package_name(pkg)
  if(P_NAME)
    set(name ${P_NAME})
  else()
    set(name ${pkg}_test)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set(labels ${P_LABELS})
  set(kind)
  if(P_TSAN)
    list(APPEND labels tsan)
    string(APPEND kind tsan_)
  endif()
  if(P_FUZZ)
    list(APPEND labels fuzz)
    string(APPEND kind fuzz_)
  endif()
  set(srcs)
  foreach(src ${P_SRCS})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  if(P_ALONE OR NOT TORVAN_TEST_GROUPS)
    torvan_test_alone(${name} "${srcs}" "${P_DEPS}" "${labels}" "${P_DEFINES}" "${P_DEPENDS}" "${P_INCLUDES}"
                      "${P_FILTER}" ${P_TIMEOUT} "${P_ENV}")
    return()
  endif()
  # Programs of a folder that are built by the same builds (the same TSAN
  # and FUZZ marks) become one program, see torvan_tests_flush.
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" group "${rel}")
  string(REGEX REPLACE "^src_" "" group "${group}")
  set(group ${group}_${kind}tests)
  torvan_tests_defer_flush()
  get_property(groups DIRECTORY PROPERTY TORVAN_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(DIRECTORY APPEND PROPERTY TORVAN_TEST_GROUPS ${group})
  endif()
  set_property(DIRECTORY APPEND PROPERTY TORVAN_GROUP_${group} ${name})
  foreach(key SRCS DEPS DEFINES DEPENDS INCLUDES ENV)
    if(key STREQUAL "SRCS")
      set(value "${srcs}")
    else()
      set(value "${P_${key}}")
    endif()
    set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_${key} "${value}")
  endforeach()
  set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_TIMEOUT ${P_TIMEOUT})
  set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_LABELS "${labels}")
  set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_FILTER "${P_FILTER}")
endfunction()

# One more CTest entry for the program of the entry OF, with a filter of its
# own (narrowed to OF's test suites if OF shares its program):
#   torvan_tests_also(NAME x_slow_test OF x_test FILTER *Slow* [TIMEOUT s]
#                     [LABELS ...] [ENV VAR=value ...])
# Unlike torvan_tests, the entry's labels and environment are exactly those
# given.
function(torvan_tests_also)
  cmake_parse_arguments(P "" "NAME;OF;FILTER;TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT P_NAME OR NOT P_OF OR NOT P_FILTER)
    message(FATAL_ERROR "torvan_tests_also needs NAME, OF and FILTER")
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  torvan_tests_defer_flush()
  set_property(DIRECTORY APPEND PROPERTY TORVAN_TEST_ALSO ${P_NAME})
  set_property(DIRECTORY PROPERTY TORVAN_ALSO_${P_NAME}_OF ${P_OF})
  set_property(DIRECTORY PROPERTY TORVAN_ALSO_${P_NAME}_FILTER "${P_FILTER}")
  set_property(DIRECTORY PROPERTY TORVAN_ALSO_${P_NAME}_TIMEOUT ${P_TIMEOUT})
  set_property(DIRECTORY PROPERTY TORVAN_ALSO_${P_NAME}_LABELS "${P_LABELS}")
  set_property(DIRECTORY PROPERTY TORVAN_ALSO_${P_NAME}_ENV "${P_ENV}")
endfunction()

function(torvan_tests_defer_flush)
  get_property(deferred DIRECTORY PROPERTY TORVAN_TEST_FLUSH_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY TORVAN_TEST_FLUSH_DEFERRED ON)
    cmake_language(DEFER CALL torvan_tests_flush)
  endif()
endfunction()

# One GoogleTest program of the given sources.
function(torvan_test_program name srcs deps labels)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The test programs' own sources are compiled for debugging (-Og), which
  # takes half the time of -O2; the libraries they test stay as released.
  target_compile_options(${name} PRIVATE ${TORVAN_TEST_OPT})
  torvan_speed_up(${name} torvan_test_pch)
  list(LENGTH srcs count)
  if(TORVAN_TEST_UNITY AND count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TORVAN_TEST_UNITY_BATCH})
  endif()
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST TORVAN_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if("tsan" IN_LIST labels)
    add_dependencies(tsan_tests ${name})
  endif()
  if("fuzz" IN_LIST labels)
    add_dependencies(fuzz_tests ${name})
  endif()
endfunction()

# A test program's compile definitions, the targets it needs built first
# (programs its tests start) and its include folders.
function(torvan_test_target_extras name defines depends includes)
  if(defines)
    target_compile_definitions(${name} PRIVATE ${defines})
  endif()
  if(depends)
    add_dependencies(${name} ${depends})
  endif()
  if(includes)
    target_include_directories(${name} PRIVATE ${includes})
  endif()
endfunction()

# One CTest entry: the program, with a test filter or without, and the
# entry's own environment after the source and build folders.
function(torvan_test_entry name program filter timeout labels env)
  if(filter)
    add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  else()
    add_test(NAME ${name} COMMAND ${program} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(environment "TORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "TORVAN_BINARY_DIR=${CMAKE_BINARY_DIR}" ${env})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}" ENVIRONMENT "${environment}")
  torvan_test_cost(${name})
endfunction()

# The long entries' usual seconds (TORVAN_TEST_COSTS), so that a parallel
# run starts them first. CTest orders by the times of earlier runs in the
# build folder and only without them by COST; in a fresh build folder (every
# CI run) the entries otherwise start in the order they are declared, and
# the longest, declared late, ran alone at the end.
function(torvan_test_cost name)
  foreach(c ${TORVAN_TEST_COSTS})
    if(c MATCHES "^${name}=(.*)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# The test suites a source defines (the first argument of its TEST, TEST_F,
# TEST_P, TYPED_TEST and TYPED_TEST_P).
function(torvan_test_suites out src)
  file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z_0-9]+")
  set(suites)
  foreach(l ${lines})
    string(REGEX MATCH "\\([ \t]*([A-Za-z_0-9]+)" m "${l}")
    list(APPEND suites ${CMAKE_MATCH_1})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# The GoogleTest patterns that match every test of the given suites, plain,
# typed and parameterised.
function(torvan_suite_patterns out)
  set(patterns)
  foreach(s ${ARGN})
    list(APPEND patterns "${s}.*" "${s}/*" "*/${s}.*" "*/${s}/*")
  endforeach()
  string(JOIN ":" patterns ${patterns})
  set(${out} "${patterns}" PARENT_SCOPE)
endfunction()

# The filter that runs, in a program that holds other entries' suites too,
# the tests an entry ran in a program of its own: the entry's own filter
# (POSITIVE[-NEGATIVE], as GoogleTest reads it) without the others' suites,
# or, without a filter, its own suites.
function(torvan_entry_filter out filter own others)
  if(NOT others)
    set(${out} "${filter}" PARENT_SCOPE)
    return()
  endif()
  string(FIND "${filter}" "-" dash)
  if(dash EQUAL -1)
    set(positive "${filter}")
    set(negative "")
  else()
    string(SUBSTRING "${filter}" 0 ${dash} positive)
    math(EXPR after "${dash} + 1")
    string(SUBSTRING "${filter}" ${after} -1 negative)
  endif()
  if(positive STREQUAL "")
    torvan_suite_patterns(positive ${own})
  endif()
  torvan_suite_patterns(theirs ${others})
  if(negative STREQUAL "")
    set(negative "${theirs}")
  else()
    string(APPEND negative ":${theirs}")
  endif()
  set(${out} "${positive}-${negative}" PARENT_SCOPE)
endfunction()

# At the end of a folder: the programs of each group are built as one
# program (compiled as unity files) and each keeps its CTest entry, which
# runs that program with a filter for the test suites of its own sources. A
# program whose suites another program of the group also has stays a program
# of its own, so that no test runs twice or under another's entry. The
# compile definitions, dependencies and include folders of the members are
# the group program's; two members that define one name differently must be
# ALONE.
function(torvan_tests_flush)
  get_property(groups DIRECTORY PROPERTY TORVAN_TEST_GROUPS)
  foreach(group ${groups})
    get_property(names DIRECTORY PROPERTY TORVAN_GROUP_${group})
    set(all_suites)
    foreach(name ${names})
      get_property(srcs DIRECTORY PROPERTY TORVAN_TEST_${name}_SRCS)
      set(suites)
      foreach(src ${srcs})
        torvan_test_suites(s ${src})
        list(APPEND suites ${s})
      endforeach()
      list(REMOVE_DUPLICATES suites)
      if(NOT suites)
        message(FATAL_ERROR "${name}: no test suite found in ${srcs}; give it ALONE")
      endif()
      set(suites_${name} ${suites})
      list(APPEND all_suites ${suites})
    endforeach()
    set(members)
    set(alone)
    foreach(name ${names})
      set(clash OFF)
      foreach(s ${suites_${name}})
        set(n 0)
        foreach(t ${all_suites})
          if(t STREQUAL s)
            math(EXPR n "${n} + 1")
          endif()
        endforeach()
        if(n GREATER 1)
          set(clash ON)
        endif()
      endforeach()
      list(LENGTH names count)
      if(clash OR count EQUAL 1)
        list(APPEND alone ${name})
      else()
        list(APPEND members ${name})
      endif()
    endforeach()
    foreach(name ${alone})
      foreach(key SRCS DEPS TIMEOUT LABELS DEFINES DEPENDS INCLUDES ENV FILTER)
        get_property(${key} DIRECTORY PROPERTY TORVAN_TEST_${name}_${key})
      endforeach()
      torvan_test_alone(${name} "${SRCS}" "${DEPS}" "${LABELS}" "${DEFINES}" "${DEPENDS}" "${INCLUDES}"
                        "${FILTER}" ${TIMEOUT} "${ENV}")
    endforeach()
    list(LENGTH members count)
    if(count EQUAL 0)
      continue()
    endif()
    if(count EQUAL 1)
      message(FATAL_ERROR "${group}: one program left in the group")
    endif()
    foreach(key SRCS DEPS LABELS DEFINES DEPENDS INCLUDES)
      set(all_${key})
    endforeach()
    set(macros)
    foreach(name ${members})
      foreach(key SRCS DEPS LABELS DEFINES DEPENDS INCLUDES)
        get_property(value DIRECTORY PROPERTY TORVAN_TEST_${name}_${key})
        list(APPEND all_${key} ${value})
      endforeach()
    endforeach()
    foreach(key SRCS DEPS LABELS DEFINES DEPENDS INCLUDES)
      list(REMOVE_DUPLICATES all_${key})
    endforeach()
    foreach(d ${all_DEFINES})
      string(REGEX REPLACE "=.*" "" macro "${d}")
      if(macro IN_LIST macros)
        message(FATAL_ERROR "${group}: ${macro} is defined differently by its programs; give one ALONE")
      endif()
      list(APPEND macros ${macro})
    endforeach()
    torvan_test_program(${group} "${all_SRCS}" "${all_DEPS}" "${all_LABELS}")
    torvan_test_target_extras(${group} "${all_DEFINES}" "${all_DEPENDS}" "${all_INCLUDES}")
    foreach(name ${members})
      foreach(key TIMEOUT LABELS ENV FILTER)
        get_property(${key} DIRECTORY PROPERTY TORVAN_TEST_${name}_${key})
      endforeach()
      set(others)
      foreach(other ${members})
        if(NOT other STREQUAL name)
          list(APPEND others ${suites_${other}})
        endif()
      endforeach()
      set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_PROGRAM ${group})
      set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_SUITES "${suites_${name}}")
      set_property(DIRECTORY PROPERTY TORVAN_TEST_${name}_OTHERS "${others}")
      torvan_entry_filter(filter "${FILTER}" "${suites_${name}}" "${others}")
      torvan_test_entry(${name} ${group} "${filter}" ${TIMEOUT} "${LABELS}" "${ENV}")
    endforeach()
  endforeach()
  get_property(also DIRECTORY PROPERTY TORVAN_TEST_ALSO)
  foreach(name ${also})
    foreach(key OF FILTER TIMEOUT LABELS ENV)
      get_property(${key} DIRECTORY PROPERTY TORVAN_ALSO_${name}_${key})
    endforeach()
    get_property(program DIRECTORY PROPERTY TORVAN_TEST_${OF}_PROGRAM)
    if(NOT program)
      message(FATAL_ERROR "${name}: no test program ${OF} in this folder")
    endif()
    get_property(own DIRECTORY PROPERTY TORVAN_TEST_${OF}_SUITES)
    get_property(others DIRECTORY PROPERTY TORVAN_TEST_${OF}_OTHERS)
    torvan_entry_filter(filter "${FILTER}" "${own}" "${others}")
    add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${TIMEOUT})
    if(LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${LABELS}")
    endif()
    if(ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ENV}")
    endif()
    torvan_test_cost(${name})
  endforeach()
endfunction()

# Optimisation of test program sources in the optimised build types. Under
# ThreadSanitizer the test programs' own sources compile at -O0, a sixth
# less compile time than -O1; the libraries they test, where the tests spend
# their time, stay at -O1.
set(TORVAN_TEST_OPT $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
if(TORVAN_TSAN)
  set(TORVAN_TEST_OPT -O0)
endif()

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
option(TORVAN_TEST_GROUPS "One test program for the test programs of a package that the same builds build" ON)
option(TORVAN_TEST_UNITY "Unity builds of the test programs" ON)
set(TORVAN_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity file")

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
  # Test sources.
  src/broker/server/divo/server/cluster_test.cpp
  src/broker/server/divo/server/recovery_test.cpp
  src/broker/server/divo/stores/filestore_damage_test.cpp
  src/broker/server/divo/stores/sqlstore_test.cpp
  src/broker/server/vuzivo/server/events_test.cpp
  src/broker/server/vuzivo/server/jwt_test.cpp
  src/broker/server/vuzivo/server/operator_test.cpp
  src/broker/server/vuzivo/server/routes_test.cpp
  tests/engine-downstream/upstream_test.cpp
)

# Seconds of the entries that take longest (a release run of the suite at
# -j 4), see torvan_test_cost.
set(TORVAN_TEST_COSTS
  failover_process_test=200
  process_test=125
  divo_filestore_faults_test=75
  vuzivo_accounts_claims_test=65
  process_crash_readers_test=60
  cluster_process_test=55
  engine_queue_test=55
  process_crash_test=55
  api_abandoned_pulls_test=55
  dashboard_cluster_restart_node_test=50
  divo_server_cluster_test=45
  dashboard_cluster_node_test=40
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
