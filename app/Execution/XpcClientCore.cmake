# The app's side of the compute service link: once-only replies and polling.
tolvane_library(tolvane_xpc_client_core
  SOURCES xpc_generation_support.cpp
          selftest_xpc_reuse.cpp
  PUBLIC_LIBS tolvane_contracts_text_speech tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_xpc tolvane_platform_json tolvane_platform_posix)
tolvane_test(tolvane_xpc_client_core_test
  SOURCES xpc_reply_once_test.cpp
          xpc_generation_support_test.cpp
          xpc_compute_service_client_test.cpp
          selftest_xpc_reuse_test.cpp
  LIBS tolvane_xpc_client_core tolvane_xpc_reconnect_policy tolvane_compute_service_protocol tolvane_platform_xpc
       tolvane_platform_json tolvane_test_temp_dir
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
# The program switch that runs the reuse check against the installed service.
tolvane_library(tolvane_selftest_xpc_reuse
  SOURCES selftest_xpc_reuse_command.cpp
  PRIVATE_LIBS tolvane_xpc_client_core tolvane_compute_service_protocol tolvane_bundle_identity
               tolvane_platform_xpc tolvane_platform_exec)
