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
