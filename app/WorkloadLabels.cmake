tolvane_library(tolvane_workload_labels SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_labels.cpp)
tolvane_test(tolvane_workload_labels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_labels_test.cpp
  LIBS tolvane_workload_labels)
