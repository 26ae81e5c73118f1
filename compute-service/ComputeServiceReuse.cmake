# Drives the real service binary through the activator, as the app does.
tolvane_test(tolvane_compute_service_reuse_test
  SOURCES compute_service_reuse_test.cpp
  LIBS tolvane_compute_service_protocol tolvane_compute_service_process_gate tolvane_platform_xpc tolvane_test_temp_dir
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
