# The background-removal runner and the delivery of result files.
tolvane_library(tolvane_bgremove_runner
  SOURCES media_runner_io.cpp xpc_mlx_bgremove_runner.cpp
  PUBLIC_LIBS tolvane_text_runners tolvane_contracts_media tolvane_platform_exec
  PRIVATE_LIBS tolvane_vision_language_runner tolvane_xpc_runners tolvane_model_supply tolvane_verified_model_store
               tolvane_trusted_download tolvane_artifact_upload tolvane_task_scratch tolvane_platform_xpc
               tolvane_platform_json tolvane_platform_posix tolvane_platform_crypto)
