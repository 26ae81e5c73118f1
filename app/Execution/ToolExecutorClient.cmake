# The app's side of the tool-executor service: the owner's grants of the
# guest bundle and task directory, and the readiness question.
tolvane_library(tolvane_tool_executor_client
  SOURCES tool_guest_storage_authorization.cpp
          tool_executor_capability_broker.cpp
  PUBLIC_LIBS tolvane_tool_guest_contracts tolvane_platform_defaults tolvane_platform_exec tolvane_platform_xpc
              tolvane_platform_posix
  PRIVATE_LIBS tolvane_platform_json tolvane_bundle_identity)
tolvane_test(tolvane_tool_executor_client_test
  SOURCES tool_guest_storage_authorization_test.cpp
          tool_executor_capability_broker_test.cpp
  LIBS tolvane_tool_executor_client tolvane_platform_json tolvane_test_temp_dir
  DEPENDS TolvaneToolExecutorService
  DEFINITIONS TOOL_EXECUTOR_SERVICE_PATH="$<TARGET_FILE:TolvaneToolExecutorService>")
