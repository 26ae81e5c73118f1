# The resolver of the live Whisper model variants, on its own: the hardware
# probe lists their catalogue ids among the resolvable models.
tolvane_library(tolvane_whisper_variant
  SOURCES whisper_variant.cpp
  PUBLIC_LIBS tolvane_platform_error)

# The Whisper transcription and subtitle runners.
tolvane_library(tolvane_whisper_runners
  SOURCES xpc_whisper_runner.cpp
  PUBLIC_LIBS tolvane_whisper_variant tolvane_xpc_runners tolvane_runner_protocol tolvane_platform_error tolvane_platform_exec
  PRIVATE_LIBS tolvane_text_runners tolvane_contracts_text_speech tolvane_sealed_contracts tolvane_trusted_download
               tolvane_artifact_upload tolvane_platform_xpc tolvane_platform_json tolvane_platform_posix)
tolvane_test(tolvane_whisper_variant_test
  SOURCES whisper_variant_test.cpp
  LIBS tolvane_whisper_variant)
# The runners through the real service binary, on a tiny generated snapshot
# (the engine needs LibTorch).
if(TOLVANE_TESTING AND TARGET tolvane_platform_array)
  tolvane_test(tolvane_whisper_runners_test
    ALONE
    SOURCES xpc_whisper_runner_test.cpp
    LIBS tolvane_whisper_runners tolvane_whisper_test_support tolvane_compute_service_whisper tolvane_signed_manifest tolvane_model_snapshot
         tolvane_control_plane_environment tolvane_test_manifest_routes tolvane_test_envelope_signer
         tolvane_compute_service_protocol tolvane_platform_xpc tolvane_platform_http tolvane_test_temp_dir
         tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_sealer tolvane_sealed_executor_key_registration
         tolvane_trusted_download tolvane_task_scratch tolvane_sealed_contracts tolvane_contracts_text_speech tolvane_platform_crypto
         tolvane_platform_json
    TIMEOUT 600)
  add_dependencies(tolvane_whisper_runners_test TolvaneComputeService)
  target_compile_definitions(tolvane_whisper_runners_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()
