# The Kokoro speech runners ("kokoro_tts", "neural_tts") and their inputs.
tolvane_library(tolvane_speech_runners
  SOURCES speech_runner_inputs.cpp xpc_speech_runners.cpp
  PUBLIC_LIBS tolvane_xpc_runners tolvane_runner_protocol tolvane_contracts_media tolvane_platform_exec
  PRIVATE_LIBS tolvane_text_runners tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload
               tolvane_task_scratch tolvane_verified_model_store tolvane_platform_xpc tolvane_platform_json
               tolvane_platform_posix tolvane_platform_unicode)
tolvane_test(tolvane_speech_runner_inputs_test
  SOURCES speech_runner_inputs_test.cpp
  LIBS tolvane_speech_runners tolvane_platform_json)
# The runners through the real service binary, installed with a small lexicon,
# on a tiny generated snapshot (the network needs LibTorch).
if(TOLVANE_TESTING AND TARGET tolvane_platform_array)
  tolvane_test(tolvane_speech_runners_test
    ALONE
    SOURCES xpc_speech_runners_test.cpp
    LIBS tolvane_speech_runners tolvane_signed_manifest tolvane_model_snapshot tolvane_control_plane_environment
         tolvane_test_manifest_routes tolvane_test_envelope_signer tolvane_compute_service_protocol tolvane_platform_xpc
         tolvane_platform_http tolvane_test_temp_dir tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_sealer
         tolvane_sealed_executor_key_registration tolvane_trusted_download tolvane_task_scratch tolvane_sealed_contracts
         tolvane_voxmere_model_test_support tolvane_voxmere_lexicon_test_support tolvane_platform_crypto
         tolvane_platform_json
    TIMEOUT 600)
  add_dependencies(tolvane_speech_runners_test TolvaneComputeService)
  target_compile_definitions(tolvane_speech_runners_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>" SPEECH_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
