tolvane_library(tolvane_workload_labels SOURCES workload_labels.cpp)
tolvane_test(tolvane_workload_labels_test
  SOURCES workload_labels_test.cpp
  LIBS tolvane_workload_labels)
