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
