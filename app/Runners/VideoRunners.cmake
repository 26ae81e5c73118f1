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
