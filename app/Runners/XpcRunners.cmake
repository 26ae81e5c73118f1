# The runners that hand their job to the compute service, the frame they
# share and the helpers of their inputs and results.
tolvane_library(tolvane_xpc_runners
  SOURCES downloaded_input.cpp media_runner_io.cpp runner_steps.cpp xpc_cpu_bench_runner.cpp xpc_embedding_runner.cpp
          xpc_runner_connection.cpp xpc_runner_frame.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_compute_service_protocol
              tolvane_signed_manifest tolvane_model_snapshot tolvane_platform_error tolvane_platform_exec
              tolvane_platform_posix tolvane_platform_xpc
  PRIVATE_LIBS tolvane_contracts_media tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload
               tolvane_task_scratch tolvane_model_supply tolvane_verified_model_store tolvane_contracts_text_speech
               tolvane_platform_json tolvane_platform_unicode tolvane_platform_crypto tolvane_quarantine)
tolvane_test(tolvane_xpc_runners_test
  SOURCES xpc_cpu_bench_runner_test.cpp xpc_embedding_runner_test.cpp media_runner_io_test.cpp
          xpc_runner_frame_test.cpp
  LIBS tolvane_xpc_runners tolvane_runner_registry tolvane_compute_service_link tolvane_compute_service_protocol
       tolvane_sealed_contracts tolvane_contracts_media tolvane_trusted_download tolvane_artifact_upload
       tolvane_control_plane_environment tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_sealer tolvane_test_temp_dir
       tolvane_test_opened_files_watch tolvane_test_manifest_routes tolvane_signed_manifest tolvane_test_envelope_signer
       tolvane_sealed_executor_key_registration tolvane_platform_xpc tolvane_platform_http
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
