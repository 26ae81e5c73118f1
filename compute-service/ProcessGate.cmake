tolvane_library(tolvane_compute_service_process_gate
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_gate.cpp)
tolvane_test(tolvane_compute_service_process_gate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_gate_test.cpp
  LIBS tolvane_compute_service_process_gate)
