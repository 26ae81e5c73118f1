# The language-model text runners: chat, embedding and rerank.
tolvane_library(tolvane_text_runners
  SOURCES
    mlx_chat_runner_support.cpp
    mlx_staging_turns.cpp
    model_resolution.cpp
    signed_model_runner.cpp
    speech_snapshot_support.cpp
    xpc_mlx_llm_runner.cpp
    xpc_mlx_embed_runner.cpp
    xpc_mlx_rerank_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_xpc_runners tolvane_compute_service_link tolvane_contracts_text_speech tolvane_token_stream
              tolvane_signed_manifest tolvane_model_supply tolvane_model_catalog tolvane_served_catalog tolvane_platform_exec
  PRIVATE_LIBS tolvane_phase_telemetry tolvane_model_stage_telemetry tolvane_model_downloads tolvane_task_scratch
               tolvane_verified_model_store tolvane_xpc_client_core tolvane_sealed_contracts tolvane_trusted_download
               tolvane_artifact_upload tolvane_platform_xpc tolvane_platform_json tolvane_platform_files
               tolvane_platform_unicode)
tolvane_test(tolvane_text_runners_test
  SOURCES
    mlx_chat_runner_support_test.cpp
    mlx_staging_turns_test.cpp
    model_resolution_test.cpp
    speech_snapshot_support_test.cpp
  LIBS tolvane_text_runners tolvane_phase_telemetry tolvane_model_supply tolvane_served_catalog tolvane_signed_manifest
       tolvane_verified_model_store tolvane_test_coordinator tolvane_test_temp_dir)
# Embedding and rerank: the input and reply tables, and each runner through
# the real service binary (the embedding model needs LibTorch).
set(_tolvane_signed_model_runner_test_libs
  tolvane_text_runners tolvane_phase_telemetry tolvane_signed_manifest tolvane_verified_model_store
  tolvane_model_snapshot tolvane_control_plane_environment tolvane_test_manifest_routes tolvane_test_envelope_signer
  tolvane_compute_service_protocol tolvane_platform_xpc tolvane_platform_http tolvane_test_temp_dir
  tolvane_test_download_routes tolvane_trusted_download tolvane_platform_crypto)
tolvane_test(tolvane_mlx_rerank_runner_test
  SOURCES xpc_mlx_rerank_runner_test.cpp
  LIBS ${_tolvane_signed_model_runner_test_libs} tolvane_language_model_test_fixtures nerrin_test_fixtures nerrin_text
  TIMEOUT 300
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
if(TOLVANE_TESTING AND TARGET tolvane_platform_array)
  tolvane_test(tolvane_mlx_embed_runner_test
    SOURCES xpc_mlx_embed_runner_test.cpp
    LIBS ${_tolvane_signed_model_runner_test_libs} tolvane_array_library_test_fixtures
    TIMEOUT 300
    DEPENDS TolvaneComputeService
    DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()
# Chat through the real service binary.
tolvane_test(tolvane_text_runners_service_test
  SOURCES xpc_mlx_llm_runner_test.cpp
  LIBS tolvane_text_runners tolvane_phase_telemetry tolvane_signed_manifest tolvane_verified_model_store
       tolvane_model_snapshot tolvane_control_plane_environment tolvane_test_manifest_routes tolvane_test_envelope_signer
       tolvane_compute_service_protocol tolvane_platform_xpc tolvane_platform_http tolvane_test_temp_dir
       tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_sealer tolvane_sealed_executor_key_registration tolvane_trusted_download
       tolvane_sealed_contracts tolvane_platform_crypto tolvane_language_model_test_fixtures nerrin_test_fixtures
       nerrin_text
  TIMEOUT 300
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
