# Adds DIR itself when it has a CMakeLists.txt, otherwise every direct child
# folder of DIR that has one (recursively by the same rule).
function(tolvane_add_subdirectories dir)
  get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${abs})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${abs}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child})
      tolvane_add_subdirectories(${child})
    endif()
  endforeach()
endfunction()

# tolvane_library(NAME [STATIC|SHARED|INTERFACE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The include root is the repository root, so headers are included as
# "platform/json/strict_json.h", "app/Execution/...", "engine/...".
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
endfunction()

# tolvane_test(NAME SOURCES ... LIBS ...): one GoogleTest executable per library;
# each test case is registered with CTest as Suite.Case so `ctest -R Suite` finds it.
function(tolvane_test name)
  if(NOT TOLVANE_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TOLVANE_TESTING=1)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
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
endfunction()

# For folders shared by several libraries: includes every <Library>.cmake
# fragment of the current folder, then every child folder with a CMakeLists.txt.
macro(tolvane_include_fragments_and_children)
  file(GLOB _tv_fragments ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tv_fragments)
  foreach(_tv_fragment IN LISTS _tv_fragments)
    include(${_tv_fragment})
  endforeach()
  file(GLOB _tv_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tv_children)
  foreach(_tv_child IN LISTS _tv_children)
    if(IS_DIRECTORY ${_tv_child} AND EXISTS ${_tv_child}/CMakeLists.txt)
      add_subdirectory(${_tv_child})
    endif()
  endforeach()
endmacro()

# tolvane_fuzzer(NAME TEST SOURCES ... LINK ... ARGS ...): a libFuzzer target
# built with clang (only when clang++ is installed, in testing builds), each
# source compiled on its own so the build runs in parallel, and run by CTest as
# TEST with ARGS, which bound its time and memory. LINK names system libraries.
function(tolvane_fuzzer name test)
  cmake_parse_arguments(F "" "" "SOURCES;LINK;ARGS" ${ARGN})
  if(NOT TOLVANE_TESTING)
    return()
  endif()
  find_program(TOLVANE_CLANGXX clang++)
  if(NOT TOLVANE_CLANGXX)
    return()
  endif()
  set(flags -std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -I${PROJECT_SOURCE_DIR})
  set(objects)
  foreach(source IN LISTS F_SOURCES)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(MAKE_C_IDENTIFIER ${relative} object)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${object}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
      COMMAND ${TOLVANE_CLANGXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for ${name} with clang"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(link)
  foreach(library IN LISTS F_LINK)
    list(APPEND link -l${library})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
    COMMAND ${TOLVANE_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${link}
            -o ${CMAKE_CURRENT_BINARY_DIR}/${name}
    DEPENDS ${objects}
    COMMENT "Linking ${name} with clang"
    VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_test(NAME ${test} COMMAND ${CMAKE_CURRENT_BINARY_DIR}/${name} ${F_ARGS})
endfunction()
