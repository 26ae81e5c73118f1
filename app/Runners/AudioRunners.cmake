# The audio runners: normalize, denoise and speech transcription through the
# compute service's "audio" job family.
tolvane_library(tolvane_audio_runners
  SOURCES xpc_audio_runners.cpp
  PUBLIC_LIBS tolvane_video_runners tolvane_runner_protocol tolvane_contracts_media tolvane_contracts_text_speech
              tolvane_platform_exec tolvane_xpc_runners
  PRIVATE_LIBS tolvane_sealed_contracts tolvane_trusted_download tolvane_task_scratch tolvane_platform_xpc
               tolvane_platform_json tolvane_platform_posix)
tolvane_test(tolvane_audio_runners_test
  SOURCES xpc_audio_runners_test.cpp
  LIBS tolvane_audio_runners tolvane_runner_protocol tolvane_platform_json)
