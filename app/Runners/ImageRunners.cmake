# The image runners without a model: image filters ("image_filter") and HEIC
# conversion ("videotoolbox_heic").
tolvane_library(tolvane_image_runners
  SOURCES xpc_image_runners.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_xpc_runners tolvane_vision_language_runner
              tolvane_contracts_media tolvane_platform_exec tolvane_platform_json
  PRIVATE_LIBS tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload tolvane_task_scratch
               tolvane_platform_xpc tolvane_platform_posix tolvane_platform_crypto)
tolvane_test(tolvane_image_runners_test
  SOURCES xpc_image_runners_test.cpp
  LIBS tolvane_image_runners tolvane_runner_protocol tolvane_contracts_media tolvane_platform_json)

# The image-caption runner ("coreml_vision") on the shared signed-model steps.
tolvane_library(tolvane_caption_runner
  SOURCES xpc_coreml_vision_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_text_runners tolvane_compute_service_link tolvane_signed_manifest
              tolvane_platform_exec
  PRIVATE_LIBS tolvane_image_runners tolvane_vision_language_runner tolvane_mlx_vlm_runner_rules tolvane_xpc_runners
               tolvane_verified_model_store tolvane_model_snapshot tolvane_trusted_download tolvane_artifact_upload
               tolvane_sealed_contracts tolvane_contracts_media tolvane_platform_xpc tolvane_platform_json
               tolvane_platform_posix)
# A signed caption assignment through the provider engine to the real
# service (its "vision" module) and back, on the tiny generated model.
tolvane_test(tolvane_caption_runner_provider_test
  SOURCES xpc_coreml_vision_runner_provider_test.cpp
  LIBS tolvane_caption_runner tolvane_vision_language_runner tolvane_router_link tolvane_device_state
       tolvane_api_client tolvane_artifact_upload tolvane_quarantine tolvane_control_plane_environment
       tolvane_keychain_store tolvane_platform_keychain tolvane_platform_files tolvane_platform_http tolvane_test_router
       tolvane_test_control_plane tolvane_test_coordinator tolvane_test_temp_dir tolvane_test_manifest_routes
       tolvane_test_envelope_signer tolvane_verified_model_store tolvane_model_snapshot tolvane_trusted_download
       tolvane_platform_json tolvane_vision_language_test_fixtures tolvane_compute_service_protocol
  TIMEOUT 600
  DEPENDS TolvaneComputeService tolvane_jobs_vision
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
tolvane_test(tolvane_caption_runner_test
  SOURCES xpc_coreml_vision_runner_test.cpp
  LIBS tolvane_caption_runner tolvane_platform_json)
