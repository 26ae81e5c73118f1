# The vision-language runner's rules: payload controls, the bounded input
# file, staging modes, the advertising gate and the checks of the service's
# answers, plain and sealed.
tolvane_library(tolvane_mlx_vlm_runner_rules
  SOURCES mlx_vlm_runner_rules.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_contracts_media tolvane_sealed_contracts tolvane_served_catalog
  PRIVATE_LIBS tolvane_runner_protocol tolvane_model_resource_profile tolvane_platform_posix)
tolvane_test(tolvane_mlx_vlm_runner_rules_test
  SOURCES mlx_vlm_runner_rules_test.cpp
  LIBS tolvane_mlx_vlm_runner_rules tolvane_runner_protocol tolvane_model_resource_profile tolvane_platform_posix
       tolvane_test_temp_dir)

# The vision-language runner itself and the reader of a vision task's images.
tolvane_library(tolvane_vision_language_runner
  SOURCES vision_runner_io.cpp xpc_mlx_vlm_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_text_runners tolvane_mlx_vlm_runner_rules tolvane_compute_service_link
              tolvane_platform_documents
              tolvane_signed_manifest tolvane_model_supply tolvane_model_catalog tolvane_platform_exec
  PRIVATE_LIBS tolvane_xpc_runners tolvane_phase_telemetry tolvane_model_stage_telemetry tolvane_quarantine
               tolvane_model_downloads tolvane_served_catalog tolvane_verified_model_store tolvane_trusted_download
               tolvane_artifact_upload tolvane_sealed_contracts tolvane_contracts_media tolvane_platform_xpc
               tolvane_platform_json tolvane_platform_posix)
tolvane_test(tolvane_vision_runner_io_test
  SOURCES vision_runner_io_test.cpp
  LIBS tolvane_vision_language_runner tolvane_trusted_download tolvane_platform_json tolvane_documents_test_support)
# The runner through the real service binary, on a tiny generated model.
tolvane_test(tolvane_vision_language_runner_service_test
  SOURCES xpc_mlx_vlm_runner_test.cpp
  LIBS tolvane_vision_language_runner tolvane_runner_registry tolvane_phase_telemetry tolvane_signed_manifest
       tolvane_verified_model_store tolvane_model_snapshot tolvane_control_plane_environment tolvane_test_manifest_routes
       tolvane_test_envelope_signer tolvane_compute_service_protocol tolvane_platform_xpc tolvane_platform_http
       tolvane_test_temp_dir tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_sealer tolvane_sealed_executor_key_registration
       tolvane_trusted_download tolvane_sealed_contracts tolvane_contracts_media tolvane_platform_crypto
       tolvane_platform_json tolvane_vision_language_test_fixtures tolvane_quarantine
  TIMEOUT 600
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
# A signed assignment through the provider engine to the service and back.
tolvane_test(tolvane_vision_language_runner_provider_test
  SOURCES xpc_mlx_vlm_runner_provider_test.cpp
  LIBS tolvane_vision_language_runner tolvane_router_link tolvane_device_state tolvane_api_client
       tolvane_artifact_upload tolvane_quarantine tolvane_control_plane_environment tolvane_keychain_store
       tolvane_platform_keychain tolvane_platform_files tolvane_platform_http tolvane_test_router
       tolvane_test_control_plane tolvane_test_coordinator tolvane_test_temp_dir tolvane_test_manifest_routes
       tolvane_test_envelope_signer tolvane_verified_model_store tolvane_model_snapshot tolvane_trusted_download
       tolvane_platform_json tolvane_vision_language_test_fixtures tolvane_compute_service_protocol
  TIMEOUT 600
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
