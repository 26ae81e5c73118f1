# The background-removal runner and the delivery of result files.
tolvane_library(tolvane_bgremove_runner
  SOURCES xpc_mlx_bgremove_runner.cpp
  PUBLIC_LIBS tolvane_text_runners tolvane_contracts_media tolvane_platform_exec
  PRIVATE_LIBS tolvane_vision_language_runner tolvane_xpc_runners tolvane_model_supply tolvane_verified_model_store
               tolvane_trusted_download tolvane_artifact_upload tolvane_task_scratch tolvane_platform_xpc
               tolvane_platform_json tolvane_platform_posix tolvane_platform_crypto tolvane_compute_service_protocol)
tolvane_test(tolvane_bgremove_runner_test
  SOURCES xpc_mlx_bgremove_runner_test.cpp
  LIBS tolvane_bgremove_runner tolvane_text_runners tolvane_phase_telemetry tolvane_signed_manifest
       tolvane_verified_model_store tolvane_model_snapshot tolvane_control_plane_environment
       tolvane_test_manifest_routes tolvane_test_envelope_signer tolvane_compute_service_protocol tolvane_platform_xpc
       tolvane_platform_http tolvane_test_temp_dir tolvane_test_download_routes tolvane_trusted_download
       tolvane_platform_crypto tolvane_platform_json
  # No job reaches the service here; the fixture names its binary all the same.
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
