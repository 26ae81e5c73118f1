tolvane_library(tolvane_terminal_outbox
  SOURCES terminal_delivery_outbox.cpp admitted_assignments.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_exec)
tolvane_test(tolvane_terminal_outbox_test
  SOURCES terminal_delivery_outbox_test.cpp admitted_assignments_test.cpp
  LIBS tolvane_terminal_outbox)

# libFuzzer over the link's stored files read back: the terminal outbox's
# list, the admitted assignments and the record of accepted router nonces.
tolvane_fuzzer(outbox_fuzzer OutboxFuzzerTest
  RUNS 55000
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/outbox_fuzzer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/terminal_delivery_outbox.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/admitted_assignments.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/nonce_record.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/atomic_write.cpp
  LIBS tolvane_fuzz_envelope tolvane_fuzz_json
  LINK crypto icuuc icui18n
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/outbox
  DICT ${CMAKE_CURRENT_SOURCE_DIR}/outbox_fuzzer.dict)
