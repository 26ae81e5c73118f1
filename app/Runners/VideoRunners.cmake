# The video runners: transcode, thumbnails and composition through the compute
# service, and the app's own media split and concat on FFmpeg (platform/media).
tolvane_library(tolvane_video_runners
  SOURCES xpc_video_runners.cpp media_split_concat_runners.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_contracts_media tolvane_platform_exec tolvane_xpc_runners
  PRIVATE_LIBS tolvane_sealed_contracts tolvane_xpc_bounded_file_bundle tolvane_trusted_download
               tolvane_artifact_upload tolvane_task_scratch tolvane_platform_media tolvane_platform_xpc
               tolvane_platform_json tolvane_platform_posix tolvane_platform_crypto)
tolvane_test(tolvane_video_runners_test
  SOURCES video_runners_test.cpp
  LIBS tolvane_video_runners tolvane_runner_protocol tolvane_platform_json)

# The transcode and composition runners through the real service binary and
# its "media" module: sealed jobs, sealed refusals, the quarantine record.
tolvane_test(tolvane_video_runners_service_test
  SOURCES xpc_video_runners_service_test.cpp
  TIMEOUT 600
  LIBS tolvane_video_runners tolvane_runner_protocol tolvane_compute_service_link tolvane_sealed_contracts
       tolvane_contracts_media tolvane_trusted_download tolvane_quarantine tolvane_control_plane_environment
       tolvane_sealed_executor_key_registration tolvane_media_test_support tolvane_test_download_routes tolvane_test_cpu_bench_jobs
       tolvane_test_sealer tolvane_test_temp_dir tolvane_test_envelope_signer tolvane_platform_xpc
       tolvane_platform_http tolvane_platform_json tolvane_platform_crypto tolvane_platform_exec
  DEPENDS TolvaneComputeService tolvane_jobs_media
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
