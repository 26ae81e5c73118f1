# The portable runner IPC contract: start and control envelopes, negotiated
# contract and artifact attestation, and the lifecycle validator of one run.
# Shared by the app and the compute service.
tolvane_library(tolvane_runner_ipc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_ipc_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_ipc_negotiation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_ipc_messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_ipc_lifecycle_validator.cpp
  PUBLIC_LIBS tolvane_platform_json
  PRIVATE_LIBS tolvane_data_model tolvane_platform_unicode)

tolvane_test(tolvane_runner_ipc_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_ipc_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_ipc_lifecycle_validator_test.cpp
  LIBS tolvane_runner_ipc)
