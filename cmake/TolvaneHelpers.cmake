# Build-cost switches. Every target made by tolvane_library / tolvane_test /
# tolvane_benchmark gets them without edits to its folder's CMakeLists.txt.
option(TOLVANE_UNITY_BUILD "Compile the units of a target in small batches" ON)
set(TOLVANE_UNITY_BATCH_SIZE 16 CACHE STRING "Units per unity batch")
# Test executables and the tests' helper programs take larger batches: each
# batch pays about a second and a half for the templates that its shared
# header leaves to instantiate (the JSON library's and GoogleTest's above
# all) and parses the folder's fixtures again. app/Runners' 56 test files
# took 47 s of processor time in four batches, 29 s in one (1.5 GiB). Product
# code keeps small batches: its files are rebuilt more often, and several of
# them define the same file-local names.
set(TOLVANE_TEST_UNITY_BATCH_SIZE 64 CACHE STRING "Units per unity batch of a test executable")
option(TOLVANE_PRECOMPILED_HEADERS "Share precompiled third-party headers between targets" ON)

# Adds DIR itself when it has a CMakeLists.txt, otherwise every direct child
# folder of DIR that has one (recursively by the same rule). The globs re-run
# CMake when a folder appears, so a new folder builds without a manual re-run.
function(tolvane_add_subdirectories dir)
  get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${abs})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${abs}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child})
      tolvane_add_subdirectories(${child})
    endif()
  endforeach()
endfunction()

# The precompiled header a target reuses. Engine code sees the standard
# library only; a test's header adds GoogleTest/GoogleMock, a benchmark's
# Google Benchmark. Executables are
# built -fPIE and libraries -fPIC, and GCC accepts a precompiled header only
# for the same one, so each kind has its own. The choice waits for the end of
# the configuration (tolvane_assign_precompiled_headers), when every target's
# link libraries are known.
function(_tolvane_speed_up name kind)
  if(TOLVANE_UNITY_BUILD)
    set(batch ${TOLVANE_UNITY_BATCH_SIZE})
    if(kind STREQUAL "executable")
      set(batch ${TOLVANE_TEST_UNITY_BATCH_SIZE})
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
  if(NOT TOLVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  _tolvane_register_for_pch(${name} ${CMAKE_CURRENT_SOURCE_DIR} ${kind})
endfunction()

# Records that target `name`, defined in folder `dir`, takes a shared header
# of `kind`: the engine's family for engine folders, the other one elsewhere.
function(_tolvane_register_for_pch name dir kind)
  set(family tolvane)
  if(dir MATCHES "^${PROJECT_SOURCE_DIR}/engine(/|$)")
    set(family nerrin)
  endif()
  set_target_properties(${name} PROPERTIES TOLVANE_PCH_FAMILY ${family} TOLVANE_PCH_KIND ${kind})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_PCH_TARGETS ${name})
endfunction()

# Whether `name` links, directly or through other targets, any of the targets
# listed in the variable named by `wanted`; the answer goes to `out`.
# Visited targets are remembered in the caller's `_tv_seen`.
function(_tolvane_links_any name wanted out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${name} TYPE)
  set(libraries)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(libraries ${name} LINK_LIBRARIES)
  endif()
  get_target_property(interface ${name} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS libraries interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR "${item}" IN_LIST _tv_seen)
      continue()
    endif()
    list(APPEND _tv_seen ${item})
    set(_tv_seen ${_tv_seen} PARENT_SCOPE)
    if("${item}" IN_LIST ${wanted})
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    _tolvane_links_any(${item} ${wanted} found)
    set(_tv_seen ${_tv_seen} PARENT_SCOPE)
    if(found)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Called once at the end of the top-level CMakeLists.txt. Targets that reach
# Boost.Asio (through the executor library or the test coordinator) reuse a
# header that has Asio's core precompiled too: about half the units include
# it, and parsing it costs each of them more than loading the larger header
# costs the others.
function(tolvane_assign_precompiled_headers)
  if(NOT TOLVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(asio_users tolvane_platform_exec tolvane_test_coordinator)
  set(torch_users tolvane_libtorch tolvane_platform_array)
  if(TARGET tolvane_libtorch)
    _tolvane_define_torch_precompiled_headers()
  endif()
  _tolvane_adopt_programs(${PROJECT_SOURCE_DIR})
  get_property(targets GLOBAL PROPERTY TOLVANE_PCH_TARGETS)
  foreach(name IN LISTS targets)
    get_target_property(family ${name} TOLVANE_PCH_FAMILY)
    get_target_property(kind ${name} TOLVANE_PCH_KIND)
    get_target_property(direct ${name} LINK_LIBRARIES)
    set(uses_torch FALSE)
    foreach(library IN LISTS torch_users)
      if(library IN_LIST direct OR name STREQUAL library)
        set(uses_torch TRUE)
      endif()
    endforeach()
    if(family STREQUAL "tolvane" AND uses_torch AND TARGET tolvane_torch_pch_${kind})
      set(family tolvane_torch)
    elseif(family STREQUAL "tolvane")
      set(_tv_seen)
      _tolvane_links_any(${name} asio_users uses_asio)
      if(uses_asio OR name IN_LIST asio_users)
        set(family tolvane_asio)
      endif()
    endif()
    set(provider ${family}_pch_${kind})
    if(TARGET ${provider})
      target_precompile_headers(${name} REUSE_FROM ${provider})
      if(NOT family STREQUAL "nerrin" AND NOT name STREQUAL "tolvane_platform_json")
        _tolvane_link_json_templates(${name})
      endif()
    endif()
  endforeach()
endfunction()

# A target whose shared header declares the JSON library's templates as
# instantiated elsewhere links their one instantiation (tolvane_platform_json);
# a static library passes it on to whatever links it. Set as properties, since
# the target may have been linked with either form of target_link_libraries.
function(_tolvane_link_json_templates name)
  set_property(TARGET ${name} APPEND PROPERTY LINK_LIBRARIES tolvane_platform_json)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${name} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:tolvane_platform_json>")
  endif()
endfunction()

# Programs made with add_executable directly (the provider, the services, the
# lexicon generator, the engine's bench tool) are product code and do not link
# GoogleTest, so the tests' header does not suit them. Compiled -fPIC, they
# take the product libraries' header instead and still link as position-
# independent executables. Walks every folder under `dir`.
function(_tolvane_adopt_programs dir)
  get_property(names DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(name IN LISTS names)
    get_target_property(type ${name} TYPE)
    get_target_property(kind ${name} TOLVANE_PCH_KIND)
    get_target_property(sources ${name} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT type STREQUAL "EXECUTABLE" OR kind OR NOT sources)
      continue()
    endif()
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIC)
    _tolvane_register_for_pch(${name} ${dir} library)
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _tolvane_adopt_programs(${child})
  endforeach()
endfunction()

# Libraries that compute with tensors (they link the array library or
# LibTorch directly) spend most of their time in ATen's headers, about 17 s of
# each unit that includes ATen/ATen.h: their header holds ATen as well. It
# keeps the global debug flags, so units built with -g0 accept it too. The
# header itself costs about as much as two such units, so the three test
# units that include ATen keep the ordinary test header.
function(_tolvane_define_torch_precompiled_headers)
  get_property(headers GLOBAL PROPERTY TOLVANE_ASIO_PCH_HEADERS)
  _tolvane_pch_provider(tolvane_torch_pch_library HEADERS ${headers} <ATen/ATen.h>
    LIBS nlohmann_json::nlohmann_json Boost::headers tolvane_libtorch)
endfunction()

# One precompiled-header provider: an object library of one empty unit that
# compiles the header once for every target of the same kind.
function(_tolvane_pch_provider name)
  cmake_parse_arguments(P "EXECUTABLE" "" "HEADERS;OPTIONS;LIBS" ${ARGN})
  set(anchor ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Compiles ${name}'s precompiled header.\n")
  add_library(${name} OBJECT ${anchor})
  set_property(TARGET ${name} PROPERTY TOLVANE_PCH_PROVIDER TRUE)
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_options(${name} PRIVATE ${P_OPTIONS})
  if(P_EXECUTABLE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  if(TOLVANE_TESTING)
    target_compile_definitions(${name} PRIVATE TOLVANE_TESTING=1)
  endif()
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# Called once from the top level after the dependencies are found.
function(tolvane_define_precompiled_headers)
  if(NOT TOLVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(std <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <optional> <string>
          <string_view> <utility> <variant> <vector>)
  # The JSON library with its parsers and serializer declared as instantiated
  # once (platform/json/json_templates.h): a unit that parses or dumps a
  # document no longer compiles them (a fifth off the sealed contracts' unit).
  set(json <nlohmann/json.hpp> ${PROJECT_SOURCE_DIR}/platform/json/json_templates.h)
  # What platform/exec/asio.h includes: the executor, strands, timers and coroutines.
  set(asio <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
           <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
           <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
           <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
           <boost/asio/use_awaitable.hpp>)
  set_property(GLOBAL PROPERTY TOLVANE_ASIO_PCH_HEADERS ${std} ${json} ${asio})
  set(nerrin_options -ffp-contract=off)
  _tolvane_pch_provider(tolvane_pch_library HEADERS ${std} ${json} LIBS nlohmann_json::nlohmann_json)
  _tolvane_pch_provider(tolvane_asio_pch_library HEADERS ${std} ${json} ${asio}
    LIBS nlohmann_json::nlohmann_json Boost::headers)
  _tolvane_pch_provider(nerrin_pch_library HEADERS ${std} OPTIONS ${nerrin_options})
  if(TOLVANE_TESTING)
    set(gtest <gtest/gtest.h> <gmock/gmock.h>)
    _tolvane_ci_test_executable_level(test_options ${PROJECT_SOURCE_DIR} "")
    _tolvane_pch_provider(tolvane_pch_executable EXECUTABLE HEADERS ${std} ${json} ${gtest}
      OPTIONS ${test_options} LIBS nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    _tolvane_pch_provider(tolvane_asio_pch_executable EXECUTABLE HEADERS ${std} ${json} ${asio} ${gtest}
      OPTIONS ${test_options} LIBS nlohmann_json::nlohmann_json Boost::headers GTest::gmock GTest::gtest)
    _tolvane_pch_provider(nerrin_pch_executable EXECUTABLE HEADERS ${std} ${gtest}
      OPTIONS ${nerrin_options} LIBS GTest::gmock GTest::gtest)
    if(TOLVANE_CI_BUILD)
      # The test executables of TOLVANE_CI_OPTIMISED_TESTS (all of them reach Asio).
      _tolvane_pch_provider(tolvane_asio_pch_optimised_executable EXECUTABLE
        HEADERS ${std} ${json} ${asio} ${gtest}
        OPTIONS -O1 LIBS nlohmann_json::nlohmann_json Boost::headers GTest::gmock GTest::gtest)
    endif()
    # Benchmarks: Google Benchmark in place of GoogleTest. The engine's
    # benchmarks compile in 2-5 s each, less than their header would cost.
    set(bench <benchmark/benchmark.h>)
    _tolvane_ci_benchmark_level(bench_options)
    _tolvane_pch_provider(tolvane_pch_benchmark EXECUTABLE HEADERS ${std} ${json} ${bench}
      OPTIONS ${bench_options} LIBS nlohmann_json::nlohmann_json benchmark::benchmark)
    _tolvane_pch_provider(tolvane_asio_pch_benchmark EXECUTABLE HEADERS ${std} ${json} ${asio} ${bench}
      OPTIONS ${bench_options} LIBS nlohmann_json::nlohmann_json Boost::headers benchmark::benchmark)
  endif()
endfunction()

# Test-only code (test executables, the local servers and fixtures of
# test-support/, and the `*_test_fixtures` / `*_test_support` libraries) is
# compiled at -O1 in the continuous-integration test build: a quarter to a
# third less compile time than -O2, while the tests it drives spend their time
# waiting on sockets and processes. Test executables and helper programs
# outside the engine go down to -O0 (_tolvane_ci_test_executable_level): the
# code most of them run hard is the libraries'. The level follows the build type's
# flags on the command line, so it overrides them; everything that ships
# keeps them.
function(_tolvane_test_only_code name)
  _tolvane_mark_test_only(${name})
  if(NOT TOLVANE_CI_BUILD)
    return()
  endif()
  get_target_property(type ${name} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    target_compile_options(${name} PRIVATE -O1)
    return()
  endif()
  _tolvane_ci_test_executable_level(level ${CMAKE_CURRENT_SOURCE_DIR} ${name})
  target_compile_options(${name} PRIVATE ${level})
  get_target_property(kind ${name} TOLVANE_PCH_KIND)
  if(name IN_LIST TOLVANE_CI_OPTIMISED_TESTS AND kind STREQUAL "executable")
    set_target_properties(${name} PROPERTIES TOLVANE_PCH_KIND optimised_executable)
  endif()
endfunction()

# Test executables outside the engine that keep -O1 in the continuous-
# integration build: their cases push inputs of tens of megabytes through the
# JSON library's encoder and the like, header code that runs at the level of
# the test's own units (at -O0 they took 300 s more of the test phase).
set(TOLVANE_CI_OPTIMISED_TESTS
  tolvane_runners_test tolvane_execution_test tolvane_speech_runners_test
  tolvane_compute_service_speech_synthesis_service_test)

# The optimisation level of test executable or helper program `name`, defined
# in folder `dir`, in the continuous-integration build (empty elsewhere).
# Outside the engine, -O0: their own code sets up cases and checks results,
# and -O0 takes a quarter off their compile time (app/'s tests 89 s at -O1,
# 58 s at -O0). The engine's tests keep -O1 for the scalar reference loops
# that the kernels are checked against, and so do TOLVANE_CI_OPTIMISED_TESTS.
# The tests' shared headers get the same level, which GCC requires.
function(_tolvane_ci_test_executable_level out dir name)
  set(${out} "" PARENT_SCOPE)
  if(NOT TOLVANE_CI_BUILD)
    return()
  endif()
  if(dir MATCHES "^${PROJECT_SOURCE_DIR}/engine(/|$)" OR name IN_LIST TOLVANE_CI_OPTIMISED_TESTS)
    set(${out} -O1 PARENT_SCOPE)
  else()
    set(${out} -O0 PARENT_SCOPE)
  endif()
endfunction()

# A helper program of the tests (a local server, a child process): test-only
# code, with the tests' shared header. That header holds GoogleTest, which
# the program does not link; GCC takes the header only with the definitions
# it was compiled with, so the program gets GoogleTest's options too.
function(_tolvane_test_program name)
  _tolvane_speed_up(${name} executable)
  _tolvane_test_only_code(${name})
  target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
endfunction()

# Product libraries outside the engine are compiled at -O1 in the
# continuous-integration test build too: they are now the larger part of its
# compile time, and the tests spend theirs in sockets, processes, the engine
# and LibTorch rather than in them. These keep the build type's level because
# tests (or the product's own timing rules under test) run their loops hard:
# cryptography and the sealed data path, the speech and image packages'
# numeric code, and the tensor library wrappers. The engine keeps it too.
set(TOLVANE_CI_OPTIMISED_LIBRARIES
  tolvane_platform_crypto tolvane_envelope tolvane_sealed_execution
  tolvane_voxmere tolvane_voxmere_speech tolvane_sabledraw tolvane_sabledraw_pipeline
  tolvane_platform_array tolvane_compute_service_array_library tolvane_compute_service_bgremove)

function(_tolvane_ci_product_library name)
  if(TOLVANE_CI_BUILD AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/engine(/|$)"
     AND NOT name IN_LIST TOLVANE_CI_OPTIMISED_LIBRARIES)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  _tolvane_ci_warnings_as_errors(${name})
endfunction()

# In the continuous-integration build a warning in the product's own code
# fails it (a hex escape that swallowed a letter went out unread among dozens
# of warnings). Left warnings: GCC 12's false bounds reports inside the
# standard library's string copies, a precompiled header built for other
# position settings (used or not, the unit compiles the same), and #warning
# lines of third-party headers.
function(_tolvane_ci_warnings_as_errors name)
  if(TOLVANE_CI_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror -Wno-error=array-bounds
                           -Wno-error=stringop-overflow -Wno-error=invalid-pch -Wno-error=cpp>)
  endif()
endfunction()

# Benchmarks only have to build in the continuous-integration test build (no
# test runs them, and their figures come from a build without
# TOLVANE_CI_BUILD), so their own units compile at -O0 there: about a third
# less compile time. What they measure is library code, compiled at its own
# level. Their shared headers get the same level, which GCC requires.
function(_tolvane_ci_benchmark_level out)
  set(${out} "" PARENT_SCOPE)
  if(TOLVANE_CI_BUILD)
    set(${out} -O0 PARENT_SCOPE)
  endif()
endfunction()

# tolvane_library(NAME [STATIC|SHARED|INTERFACE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The include root is the repository root, so headers are included as
# "platform/json/strict_json.h", "app/Execution/...", "engine/...".
# Sources are named relative to the folder whose CMakeLists.txt or fragment
# lists them (both are the same folder): `SOURCES foo.cpp`.
function(tolvane_library name)
  cmake_parse_arguments(L "STATIC;SHARED;INTERFACE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_LIBS})
    return()
  endif()
  set(kind STATIC)
  if(L_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  if(TOLVANE_TESTING)
    target_compile_definitions(${name} PUBLIC TOLVANE_TESTING=1)
  endif()
  _tolvane_speed_up(${name} library)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/test-support(/|$)"
     OR name MATCHES "_test_(fixtures|support)$")
    _tolvane_test_only_code(${name})
  else()
    _tolvane_ci_product_library(${name})
  endif()
endfunction()

# tolvane_test(NAME SOURCES ... LIBS ... [TIMEOUT s] [ENVIRONMENT VAR=value ...]
#              [DEFINITIONS NAME=value ...] [DEPENDS target ...] [ALONE]): a
# GoogleTest executable (or its part of the folder's one, see
# tolvane_folder_tests, unless ALONE: for tests that link LibTorch, whose
# load adds most of a second to every case's process, and for those CTest
# treats by their own name, as the end-to-end tests); each
# test case is registered with CTest as Suite.Case so `ctest -R Suite` finds
# it (a test that loads LibTorch one suite at a time, as `Suite.*`:
# _tolvane_group_test_by_suite), and runs with the given environment. DEFINITIONS are compile
# definitions of its files, DEPENDS targets built before it (a program it
# starts).
function(tolvane_test name)
  if(NOT TOLVANE_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "ALONE" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;DEFINITIONS;DEPENDS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Labels need an executable of its own: a folder's shared one has none.
  if(NOT T_ALONE AND NOT T_LABELS AND TOLVANE_FOLDER_TEST AND TOLVANE_FOLDER_TEST_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    _tolvane_collect_folder_test(${TOLVANE_FOLDER_TEST})
    return()
  endif()
  _tolvane_add_test(${name})
endfunction()

# Appends one tolvane_test call's sources, libraries, time limit and
# environment (the caller's T_ variables) to the folder's test executable.
function(_tolvane_collect_folder_test folder_test)
  set(sources)
  foreach(source IN LISTS T_SOURCES)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${source})
  endforeach()
  set(key TOLVANE_FOLDER_TEST_${folder_test})
  set_property(GLOBAL APPEND PROPERTY ${key}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY ${key}_LIBS ${T_LIBS})
  set_property(GLOBAL APPEND PROPERTY ${key}_ENVIRONMENT ${T_ENVIRONMENT})
  set_property(GLOBAL APPEND PROPERTY ${key}_DEFINITIONS ${T_DEFINITIONS})
  set_property(GLOBAL APPEND PROPERTY ${key}_DEPENDS ${T_DEPENDS})
  get_property(timeout GLOBAL PROPERTY ${key}_TIMEOUT)
  if(NOT timeout OR T_TIMEOUT GREATER timeout)
    set_property(GLOBAL PROPERTY ${key}_TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# tolvane_folder_tests(NAME), before tolvane_include_fragments_and_children():
# the tests that this folder's fragments declare (not its children's) become
# one executable NAME. Each test executable compiles the headers its files
# share (GoogleTest, the JSON library, Asio, the folder's own) once per unity
# batch, so one per folder instead of one per library saves most of their
# compile time. Their files then share unity batches: file-local names must
# differ between them. The test names, limits and environments are kept (the
# longest limit and every environment entry apply to all of them).
macro(tolvane_folder_tests name)
  set(TOLVANE_FOLDER_TEST ${name})
  set(TOLVANE_FOLDER_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR})
endmacro()

# For a folder without fragments: ends the folder's test executable that
# tolvane_folder_tests began (tolvane_include_fragments_and_children() does
# this itself after the fragments).
macro(tolvane_end_folder_tests)
  _tolvane_finish_folder_test()
  unset(TOLVANE_FOLDER_TEST)
endmacro()

function(_tolvane_finish_folder_test)
  if(NOT TOLVANE_TESTING OR NOT TOLVANE_FOLDER_TEST OR NOT TOLVANE_FOLDER_TEST_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    return()
  endif()
  set(key TOLVANE_FOLDER_TEST_${TOLVANE_FOLDER_TEST})
  get_property(T_SOURCES GLOBAL PROPERTY ${key}_SOURCES)
  if(NOT T_SOURCES)
    return()
  endif()
  get_property(T_LIBS GLOBAL PROPERTY ${key}_LIBS)
  get_property(T_ENVIRONMENT GLOBAL PROPERTY ${key}_ENVIRONMENT)
  get_property(T_TIMEOUT GLOBAL PROPERTY ${key}_TIMEOUT)
  get_property(T_DEFINITIONS GLOBAL PROPERTY ${key}_DEFINITIONS)
  get_property(T_DEPENDS GLOBAL PROPERTY ${key}_DEPENDS)
  foreach(list T_LIBS T_ENVIRONMENT T_DEFINITIONS T_DEPENDS)
    if(${list})
      list(REMOVE_DUPLICATES ${list})
    endif()
  endforeach()
  # One process environment for all of them: two values of one variable
  # cannot both hold.
  set(names)
  foreach(entry IN LISTS T_ENVIRONMENT T_DEFINITIONS)
    string(REGEX REPLACE "=.*" "" variable "${entry}")
    if(variable IN_LIST names)
      message(FATAL_ERROR "${TOLVANE_FOLDER_TEST}: ${variable} is given two values by this folder's tests")
    endif()
    list(APPEND names ${variable})
  endforeach()
  _tolvane_add_test(${TOLVANE_FOLDER_TEST})
endfunction()

# The test executable `name` from the caller's T_ variables.
function(_tolvane_add_test name)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TOLVANE_TESTING=1 ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  _tolvane_speed_up(${name} executable)
  _tolvane_test_only_code(${name})
  set(environment)
  if(T_ENVIRONMENT)
    set(environment ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # An end-to-end test runs the provider, the sandboxed service and its
  # networks, each on several threads: CTest starts fewer of them side by side
  # (alone, a job kind's case takes seconds; fifteen at once starved one past
  # five minutes).
  set(processors)
  if(name MATCHES "_end_to_end_test$")
    set(processors PROCESSORS ${TOLVANE_END_TO_END_PROCESSORS})
  endif()
  set(labels)
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  set(fixtures)
  if(T_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  # Whether its cases run pinned is decided once every link is known
  # (tolvane_pin_compute_tests); the generated test list reads it then.
  set(slots 1)
  if(processors)
    set(slots ${TOLVANE_END_TO_END_PROCESSORS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_EXECUTABLES ${name})
  set_target_properties(${name} PROPERTIES TOLVANE_TEST_SLOTS ${slots} CROSSCOMPILING_EMULATOR
    "$<$<BOOL:$<TARGET_PROPERTY:${name},TOLVANE_PINNED_TEST>>:${TOLVANE_PINNED_LAUNCHER}$<SEMICOLON>${slots}>")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} ${processors} ${environment} ${labels} ${fixtures})
  # gtest_discover_tests hands its properties on as one flat list, so of an
  # environment of several entries its cases got the first alone (and a
  # property named after the second): the whole environment is set again
  # once they are listed.
  list(LENGTH T_ENVIRONMENT entries)
  if(entries GREATER 1)
    set(again ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${again} "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${T_ENVIRONMENT}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${again})
  endif()
  set_target_properties(${name} PROPERTIES TOLVANE_TEST_TIMEOUT ${T_TIMEOUT}
    TOLVANE_TEST_PROPERTIES "${processors};${labels};${fixtures}")
  set_property(TARGET ${name} PROPERTY TOLVANE_TEST_ENVIRONMENT "${T_ENVIRONMENT}")
  # The discovered cases have it (their list is generated, expressions and
  # all); add_test(COMMAND ${name}) reads the property as it stands at the
  # end, which tolvane_pin_compute_tests sets.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "")
endfunction()
set(TOLVANE_PINNED_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/run_on_processors.sh)

# Called once at the end of the top-level CMakeLists.txt. The cases of a test
# executable that reaches LibTorch or the engine's GPU back end, and those of
# every end-to-end test (its provider and service start both), run on as many
# processors as the CTest slots they take: one, or an end-to-end test's few
# (cmake/run_on_processors.sh). The product sizes LibTorch's and OpenBLAS's
# thread pools to the processors it may use, and the test machines' software
# Vulkan driver its rasterizer threads; beside CTest's other cases a pool of
# a thread per core mostly spun: one image-generation case took 134 s of
# processor time on eleven cores and 4 s on one.
function(tolvane_pin_compute_tests)
  set(compute tolvane_libtorch nerrin_gpu)
  set(torch tolvane_libtorch)
  get_property(tests GLOBAL PROPERTY TOLVANE_TEST_EXECUTABLES)
  foreach(name IN LISTS tests)
    set(_tv_seen)
    _tolvane_links_any(${name} compute pinned)
    if(pinned OR name MATCHES "_end_to_end_test$")
      get_target_property(slots ${name} TOLVANE_TEST_SLOTS)
      set_target_properties(${name} PROPERTIES TOLVANE_PINNED_TEST TRUE
                            CROSSCOMPILING_EMULATOR "${TOLVANE_PINNED_LAUNCHER};${slots}")
    endif()
    set(_tv_seen)
    _tolvane_links_any(${name} torch loads_torch)
    get_target_property(properties ${name} TOLVANE_TEST_PROPERTIES)
    if(loads_torch AND NOT name MATCHES "_end_to_end_test$" AND NOT "realmodel" IN_LIST properties)
      _tolvane_group_test_by_suite(${name} "${TOLVANE_PINNED_LAUNCHER};1")
    endif()
  endforeach()
endfunction()

# The cases of test executable `name` registered with CTest one suite at a
# time (`Suite.*`, `ctest -R Suite` as before) instead of one case at a time:
# for executables that load LibTorch, whose start costs most of a second of
# processor time in every process (about 320 cases in 110 suites). The
# suite's cases run in one process, one after the other, each within the
# executable's limit. A suite passes when none of its cases fails, some of
# them skipped or not (a skip pattern would hide a failing case beside a
# skipped one). Replaces the include file gtest_discover_tests left in the
# executable's folder with one that lists the suites (cmake/gtest_suites.cmake).
function(_tolvane_group_test_by_suite name launcher)
  get_target_property(dir ${name} SOURCE_DIR)
  get_target_property(bin ${name} BINARY_DIR)
  get_property(includes DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
  list(FILTER includes EXCLUDE REGEX "/${name}\\[[0-9]+\\]_include\\.cmake$")
  get_target_property(timeout ${name} TOLVANE_TEST_TIMEOUT)
  get_target_property(properties ${name} TOLVANE_TEST_PROPERTIES)
  list(FILTER properties EXCLUDE REGEX "^$")
  get_target_property(environment ${name} TOLVANE_TEST_ENVIRONMENT)
  if(NOT environment)
    set(environment "")
  endif()
  set(include ${bin}/${name}_suites_include.cmake)
  set(list ${bin}/${name}_suites_tests.cmake)
  file(GENERATE OUTPUT ${include} CONTENT
"set(_EXECUTABLE [==[$<TARGET_FILE:${name}>]==])
if(EXISTS \"\${_EXECUTABLE}\")
  if(NOT EXISTS [==[${list}]==] OR NOT [==[${list}]==] IS_NEWER_THAN \"\${_EXECUTABLE}\"
     OR NOT [==[${list}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    set(_LAUNCHER [==[${launcher}]==])
    set(_WORKING_DIR [==[${bin}]==])
    set(_TIMEOUT ${timeout})
    set(_PROPERTIES [==[${properties}]==])
    set(_ENVIRONMENT [==[${environment}]==])
    set(_OUTPUT [==[${list}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
  endif()
  include([==[${list}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  list(APPEND includes ${include})
  set_property(DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES ${includes})
endfunction()

# The CTest slots an end-to-end test case takes: the cores this configuration
# may use, at most four. An end-to-end case runs the provider, the sandboxed
# service and its networks, each on several threads, so CTest starts few of
# them side by side (alone, a job kind's case takes seconds; fifteen at once
# starved one past five minutes): with scripts/test.sh's two slots over the
# cores, two at most on two cores, four on fifteen. The count is the
# process's own (nproc), not the host's: CI's cores may be a few of a larger
# machine's, and a case that asks for more slots than CTest's -j runs alone,
# the other cores idle while it waits.
execute_process(COMMAND nproc OUTPUT_VARIABLE _tv_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _tv_nproc_status ERROR_QUIET)
if(NOT _tv_nproc_status EQUAL 0 OR NOT _tv_cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT _tv_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(_tv_cores GREATER 4)
  set(_tv_cores 4)
elseif(_tv_cores LESS 1)
  set(_tv_cores 1)
endif()
set(TOLVANE_END_TO_END_PROCESSORS ${_tv_cores} CACHE STRING "CTest slots of an end-to-end test case")

# Where the realmodel tests find published checkpoints: a cache kept between
# runs, outside the build (a fresh clone fetches nothing it already has).
if(DEFINED ENV{TOLVANE_MODEL_CACHE})
  set(_tv_model_cache $ENV{TOLVANE_MODEL_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_tv_model_cache $ENV{XDG_CACHE_HOME}/tolvane/models)
else()
  set(_tv_model_cache $ENV{HOME}/.cache/tolvane/models)
endif()
set(TOLVANE_MODEL_CACHE ${_tv_model_cache} CACHE PATH "Model cache of the realmodel tests")

# tolvane_realmodel_test(NAME SOURCES ... LIBS ... [TIMEOUT s] [ENVIRONMENT ...]):
# a test executable of its own on published checkpoints (label realmodel),
# run after the fetch step (RealModelFetch); its cases look their model up
# with TOLVANE_REAL_MODEL_OR_SKIP (test-support/realmodel/real_model.h).
function(tolvane_realmodel_test name)
  if(NOT TOLVANE_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  list(APPEND T_LIBS tolvane_test_real_model)
  list(APPEND T_ENVIRONMENT "TOLVANE_MODEL_CACHE=${TOLVANE_MODEL_CACHE}")
  set(T_LABELS realmodel)
  set(T_FIXTURES realmodel_fetch)
  _tolvane_add_test(${name})
endfunction()

# tolvane_benchmark(NAME SOURCES ... LIBS ...): Google Benchmark executables,
# built in the test build, never run by CTest.
function(tolvane_benchmark name)
  if(NOT TOLVANE_TESTING)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE TOLVANE_TESTING=1)
  _tolvane_mark_test_only(${name})
  _tolvane_ci_benchmark_level(level)
  target_compile_options(${name} PRIVATE ${level})
  _tolvane_speed_up(${name} benchmark)
endfunction()

# For folders shared by several libraries: includes every <Library>.cmake
# fragment of the current folder, then every child folder with a CMakeLists.txt.
# The globs re-run CMake when a fragment or folder appears.
macro(tolvane_include_fragments_and_children)
  file(GLOB _tv_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tv_fragments)
  foreach(_tv_fragment IN LISTS _tv_fragments)
    include(${_tv_fragment})
  endforeach()
  _tolvane_finish_folder_test()
  # Tests declared after the fragments, and the children's, are their own.
  unset(TOLVANE_FOLDER_TEST)
  file(GLOB _tv_children CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _tv_children)
  foreach(_tv_child IN LISTS _tv_children)
    get_filename_component(_tv_child ${_tv_child} DIRECTORY)
    add_subdirectory(${_tv_child})
  endforeach()
endmacro()

# Whether clang++ can build a libFuzzer program with the sanitizers the fuzz
# targets use. Debian's clang leaves their runtimes to a package it only
# recommends (libclang-rt-14-dev), so finding clang++ proves nothing: one tiny
# program is compiled and linked once per configuration, and the outcome is
# said once and written to fuzz-targets.txt for the CI summary.
function(_tolvane_fuzzer_toolchain out)
  get_property(probed GLOBAL PROPERTY TOLVANE_FUZZER_PROBED)
  if(NOT probed)
    set_property(GLOBAL PROPERTY TOLVANE_FUZZER_PROBED TRUE)
    find_program(TOLVANE_CLANGXX clang++)
    set(usable FALSE)
    if(NOT TOLVANE_CLANGXX)
      set(summary "fuzz targets: not built (no clang++; install the Debian packages clang and libclang-rt-14-dev)")
    else()
      set(dir ${PROJECT_BINARY_DIR}/fuzzer_probe)
      file(WRITE ${dir}/probe.cpp
           "#include <cstddef>\n#include <cstdint>\n"
           "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
      execute_process(COMMAND ${TOLVANE_CLANGXX} -std=c++20 -fsanitize=fuzzer,address,undefined ${dir}/probe.cpp
                              -o ${dir}/probe
                      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
      if(status EQUAL 0)
        set(usable TRUE)
        set(summary "fuzz targets: built with ${TOLVANE_CLANGXX}")
      else()
        string(REGEX MATCH "cannot find [^\n]*" missing "${output}")
        set(summary "fuzz targets: not built (${TOLVANE_CLANGXX} cannot link a libFuzzer program with AddressSanitizer and UndefinedBehaviorSanitizer: ${missing}; install the Debian package libclang-rt-14-dev)")
      endif()
    endif()
    if(usable)
      message(STATUS "${summary}")
    else()
      message(WARNING "${summary}")
    endif()
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${summary}\n")
    set_property(GLOBAL PROPERTY TOLVANE_FUZZER_USABLE ${usable})
  endif()
  get_property(usable GLOBAL PROPERTY TOLVANE_FUZZER_USABLE)
  set(${out} ${usable} PARENT_SCOPE)
endfunction()

# Fuzz targets exist in testing builds whose clang links a libFuzzer program.
function(_tolvane_fuzzer_enabled out)
  set(${out} FALSE PARENT_SCOPE)
  if(TOLVANE_TESTING)
    _tolvane_fuzzer_toolchain(usable)
    set(${out} ${usable} PARENT_SCOPE)
  endif()
endfunction()

# The sanitized objects of SOURCES for the fuzz target or archive `name`, in
# `out`. Sanitized units spend most of their time instantiating the same
# library templates (JSON above all), so sources are compiled in batches like
# the unity batches of the other targets: a quarter of the processor time.
function(_tolvane_fuzzer_objects name out includes options separate)
  # Sanitizer reports need file and line of each frame, inlined ones too, not
  # variables or types: in the continuous-integration build line tables are enough.
  set(debug -g)
  if(TOLVANE_CI_BUILD)
    set(debug -gline-tables-only)
  endif()
  # Compiled as the testing build compiles its libraries (fuzz targets exist only there).
  set(flags -std=c++20 -O1 ${debug} -fsanitize=fuzzer-no-link,address,undefined -DTOLVANE_TESTING=1
            -I${PROJECT_SOURCE_DIR})
  foreach(directory IN LISTS includes)
    list(APPEND flags -I${directory})
  endforeach()
  list(APPEND flags ${options})
  set(units ${ARGN})
  if(TOLVANE_UNITY_BUILD AND NOT separate)
    set(units)
    set(index 0)
    foreach(source IN LISTS ARGN)
      math(EXPR batch "${index} / ${TOLVANE_UNITY_BATCH_SIZE}")
      # Included through the repository root, so the cache sees one text in every checkout.
      file(RELATIVE_PATH included ${PROJECT_SOURCE_DIR} ${source})
      string(APPEND batch_${batch} "#include \"${included}\"\n")
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR last "(${index} - 1) / ${TOLVANE_UNITY_BATCH_SIZE}")
    foreach(batch RANGE ${last})
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/unity_${batch}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${batch_${batch}}")
      list(APPEND units ${unit})
    endforeach()
  endif()
  set(objects)
  foreach(source IN LISTS units)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(MAKE_C_IDENTIFIER ${relative} object)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${object}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${TOLVANE_CLANGXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for ${name} with clang"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# tolvane_fuzzer_library(NAME [SEPARATE] SOURCES ... INCLUDES ... OPTIONS ...): the sanitized objects of sources
# that several fuzz targets link (strict JSON, crypto, Unicode), compiled once
# into one static archive that those targets name in LIBS. The archive's path
# is fixed, so a target may name one defined in a later directory. SEPARATE
# compiles each source on its own, for units whose libraries' headers clash.
function(tolvane_fuzzer_library name)
  cmake_parse_arguments(F "SEPARATE" "" "SOURCES;INCLUDES;OPTIONS" ${ARGN})
  _tolvane_fuzzer_enabled(enabled)
  if(NOT enabled)
    return()
  endif()
  _tolvane_fuzzer_objects(${name} objects "${F_INCLUDES}" "${F_OPTIONS}" "${F_SEPARATE}" ${F_SOURCES})
  set(archive ${PROJECT_BINARY_DIR}/fuzz_archives/lib${name}.a)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/fuzz_archives
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CMAKE_AR} qcs ${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "Archiving ${name} for fuzz targets"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${archive})
endfunction()

# tolvane_fuzzer(NAME TEST SOURCES ... LIBS ... LINK ... SEEDS ... DICT file
# RUNS n ARGS ...): a libFuzzer target built with clang (only when clang++
# links one, in testing builds) from SOURCES and the fuzz archives LIBS, and a
# CTest case TEST that runs it for n executions from random seed 1 through
# cmake/run_fuzzer.sh on the SEEDS (files or directories), with the
# dictionary DICT and ARGS after the common bounds. LINK names system
# libraries. A fixed count rather than a time keeps the verdict the same on
# every machine; each target's count is what it runs in about 12 s on one
# core of the development machine.
function(tolvane_fuzzer name test)
  cmake_parse_arguments(F "" "DICT;RUNS" "SOURCES;LIBS;LINK;SEEDS;ARGS" ${ARGN})
  if(NOT F_RUNS)
    message(FATAL_ERROR "tolvane_fuzzer(${name}): RUNS is required")
  endif()
  _tolvane_fuzzer_enabled(enabled)
  if(NOT enabled)
    return()
  endif()
  _tolvane_fuzzer_objects(${name} objects "" "" FALSE ${F_SOURCES})
  set(archives)
  foreach(library IN LISTS F_LIBS)
    list(APPEND archives ${PROJECT_BINARY_DIR}/fuzz_archives/lib${library}.a)
  endforeach()
  set(link)
  foreach(library IN LISTS F_LINK)
    list(APPEND link -l${library})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
    COMMAND ${TOLVANE_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} -Wl,--start-group ${archives}
            -Wl,--end-group ${link}
            -o ${CMAKE_CURRENT_BINARY_DIR}/${name}
    DEPENDS ${objects} ${archives}
    COMMENT "Linking ${name} with clang"
    VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name})
  if(F_LIBS)
    add_dependencies(${name}_build ${F_LIBS})
  endif()
  set(dict)
  if(F_DICT)
    set(dict -dict=${F_DICT})
  endif()
  add_test(NAME ${test}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.sh ${CMAKE_CURRENT_BINARY_DIR}/${name} ${F_RUNS}
            ${PROJECT_BINARY_DIR}/fuzz-findings/${name} ${F_SEEDS} -- -seed=1 ${dict} ${F_ARGS})
  # Room for a machine several times slower or busier than the one the
  # counts were measured on; libFuzzer's own limits catch what runs away.
  set_tests_properties(${test} PROPERTIES TIMEOUT 180 LABELS fuzz)
endfunction()
