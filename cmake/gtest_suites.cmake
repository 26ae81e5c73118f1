# Registers a GoogleTest executable's cases with CTest one suite at a time
# (`Suite.*`), as gtest_discover_tests registers them one case at a time.
# Included at CTest time by the executable's include file
# (_tolvane_group_test_by_suite in cmake/TolvaneHelpers.cmake), which passes
#   _EXECUTABLE, _LAUNCHER (a list, maybe empty), _WORKING_DIR, _TIMEOUT (a
#   case's; a suite gets it once per case), _PROPERTIES (the other test
#   properties, name;value..., passed on as gtest_discover_tests passes them),
#   _ENVIRONMENT (its entries, a list), _OUTPUT (the script written, which the
#   include file then includes).
execute_process(COMMAND ${_LAUNCHER} "${_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${_WORKING_DIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${_EXECUTABLE} --gtest_list_tests failed (${status}): ${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suites AND NOT line MATCHES "^  DISABLED_")
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  math(EXPR timeout "${_TIMEOUT} * ${cases_${suite}}")
  set(command)
  foreach(word IN LISTS _LAUNCHER)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND script "add_test([==[${suite}.*]==]${command} [==[${_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  set(properties)
  foreach(word IN LISTS _PROPERTIES)
    string(APPEND properties " [==[${word}]==]")
  endforeach()
  if(NOT _ENVIRONMENT STREQUAL "")
    string(APPEND properties " ENVIRONMENT [==[${_ENVIRONMENT}]==]")
  endif()
  string(APPEND script "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${_WORKING_DIR}]==]${properties} TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${_OUTPUT}" "${script}")
