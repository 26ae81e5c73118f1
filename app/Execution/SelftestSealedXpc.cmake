# "--selftest-sealed-xpc": the service's executor key, registered, signing and
# verified here.
tolvane_library(tolvane_selftest_sealed_xpc
  SOURCES selftest_sealed_xpc.cpp
  PUBLIC_LIBS tolvane_sealed_executor_key_broker tolvane_sealed_executor_key_registration tolvane_platform_exec
  PRIVATE_LIBS tolvane_sealed_executor_key_proof tolvane_compute_service_protocol tolvane_bundle_identity
               tolvane_platform_crypto tolvane_platform_json tolvane_platform_xpc)
tolvane_test(tolvane_selftest_sealed_xpc_test
  SOURCES selftest_sealed_xpc_test.cpp
  LIBS tolvane_selftest_sealed_xpc tolvane_platform_crypto tolvane_platform_json tolvane_platform_xpc tolvane_test_temp_dir
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
