tolvane_library(tolvane_workload_lists SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_lists.cpp)
tolvane_test(tolvane_workload_lists_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_lists_test.cpp
  LIBS tolvane_workload_lists)
