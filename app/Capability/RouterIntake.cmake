# First look at router messages: ack, or a verified envelope, or a quarantine code.
tolvane_library(tolvane_router_intake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_intake.cpp
  PUBLIC_LIBS tolvane_router_frames tolvane_envelope
  PRIVATE_LIBS tolvane_quarantine)
tolvane_test(tolvane_router_intake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_intake_test.cpp
  LIBS tolvane_router_intake tolvane_quarantine tolvane_test_envelope_signer)
tolvane_benchmark(tolvane_router_intake_benchmark
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_intake_benchmark.cpp
  LIBS tolvane_router_intake tolvane_test_envelope_signer)
