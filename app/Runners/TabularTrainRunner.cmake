# The tabular training runner ("createml_train").
tolvane_library(tolvane_createml_train_runner
  SOURCES xpc_createml_train_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_xpc_runners tolvane_contracts_media
              tolvane_platform_exec tolvane_platform_json
  PRIVATE_LIBS tolvane_bgremove_runner tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload
               tolvane_task_scratch tolvane_platform_xpc tolvane_platform_posix)
tolvane_test(tolvane_createml_train_runner_test
  SOURCES xpc_createml_train_runner_test.cpp
  LIBS tolvane_createml_train_runner tolvane_runner_protocol tolvane_platform_json)
