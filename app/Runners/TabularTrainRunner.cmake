# The tabular training runner ("createml_train").
tolvane_library(tolvane_createml_train_runner
  SOURCES xpc_createml_train_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_xpc_runners tolvane_contracts_media
              tolvane_platform_exec tolvane_platform_json
  PRIVATE_LIBS tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload
               tolvane_task_scratch tolvane_platform_xpc tolvane_platform_posix)
tolvane_test(tolvane_createml_train_runner_test
  SOURCES xpc_createml_train_runner_test.cpp
  LIBS tolvane_createml_train_runner tolvane_runner_protocol tolvane_platform_json)
# Against a scripted service end on a socket pair, with inputs and uploads on
# the local test server.
tolvane_test(tolvane_createml_train_runner_service_test
  SOURCES xpc_createml_train_runner_service_test.cpp
  LIBS tolvane_createml_train_runner tolvane_compute_service_protocol tolvane_sealed_contracts tolvane_trusted_download
       tolvane_task_scratch tolvane_control_plane_environment tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_manifest_routes
       tolvane_signed_manifest tolvane_test_sealer tolvane_test_temp_dir tolvane_platform_xpc tolvane_platform_http
       tolvane_platform_files tolvane_platform_json)
