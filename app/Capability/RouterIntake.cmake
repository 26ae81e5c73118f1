# First look at router messages: ack, or a verified envelope, or a quarantine code.
tolvane_library(tolvane_router_intake
  SOURCES router_intake.cpp
  PUBLIC_LIBS tolvane_router_frames tolvane_envelope
  PRIVATE_LIBS tolvane_quarantine)
tolvane_test(tolvane_router_intake_test
  SOURCES router_intake_test.cpp
  LIBS tolvane_router_intake tolvane_quarantine tolvane_test_envelope_signer)
tolvane_benchmark(tolvane_router_intake_benchmark
  SOURCES router_intake_benchmark.cpp
  LIBS tolvane_router_intake tolvane_test_envelope_signer)
