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

# libFuzzer over the intake of router messages and the readers of the frames
# it verifies (payloads signed by the fuzzer with a key it trusts).
tolvane_fuzzer(router_intake_fuzzer RouterIntakeFuzzerTest
  RUNS 28000
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/router_intake_fuzzer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/router_intake.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/router_frames.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/contract_conventions.cpp
  LIBS tolvane_fuzz_envelope tolvane_fuzz_data_model tolvane_fuzz_json
  LINK crypto icuuc icui18n
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/router
  DICT ${CMAKE_CURRENT_SOURCE_DIR}/router_intake_fuzzer.dict)
