# cmake -DINCLUDE=<file> -P discover_tests.cmake: runs one test executable's
# CTest include file (the one that lists its GoogleTest cases into a file of
# add_test calls) outside CTest. CTest runs these for every executable one
# after the other before its first test starts, one core working; run side by
# side first (scripts/test.sh), each list is up to date when CTest reads it and
# is not made again. Registering the tests is CTest's part: here it does nothing.
# GoogleTest's module would take this run for its own script-mode call.
unset(CMAKE_SCRIPT_MODE_FILE)
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
include(${INCLUDE})
