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
