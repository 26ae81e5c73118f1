# The portable runner IPC contract: start and control envelopes, negotiated
# contract and artifact attestation, and the lifecycle validator of one run.
# Shared by the app and the compute service.
tolvane_library(tolvane_runner_ipc
  SOURCES
    runner_ipc_text.cpp
    runner_ipc_negotiation.cpp
    runner_ipc_messages.cpp
    runner_ipc_lifecycle_validator.cpp
  PUBLIC_LIBS tolvane_platform_json
  PRIVATE_LIBS tolvane_shared_records tolvane_platform_unicode)

tolvane_test(tolvane_runner_ipc_test
  SOURCES
    runner_ipc_messages_test.cpp
    runner_ipc_lifecycle_validator_test.cpp
  LIBS tolvane_runner_ipc)
