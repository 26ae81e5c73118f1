tolvane_library(tolvane_compute_service_process_gate
  SOURCES
    chat_batch_gate.cpp
    process_gate.cpp
    compute_service_process_gate.cpp
  PUBLIC_LIBS tolvane_compute_service_resident_model_store tolvane_platform_xpc
  PRIVATE_LIBS tolvane_shared_records)
tolvane_test(tolvane_compute_service_process_gate_test
  SOURCES
    chat_batch_gate_test.cpp
    process_gate_test.cpp
    compute_service_process_gate_test.cpp
  LIBS tolvane_compute_service_process_gate tolvane_shared_records)
