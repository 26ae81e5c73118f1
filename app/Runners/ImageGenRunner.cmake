# The text-to-image runner ("mlx_image_gen").
tolvane_library(tolvane_image_gen_runner
  SOURCES xpc_mlx_image_gen_runner.cpp payload_integer.cpp pinned_generation_runner.cpp polled_generation_call.cpp
  PUBLIC_LIBS tolvane_text_runners tolvane_contracts_generation tolvane_platform_exec
  PRIVATE_LIBS tolvane_bgremove_runner tolvane_xpc_runners tolvane_xpc_client_core tolvane_verified_model_store
               tolvane_task_scratch tolvane_platform_xpc tolvane_platform_json tolvane_platform_posix
               tolvane_platform_crypto tolvane_compute_service_protocol)
tolvane_test(tolvane_image_gen_runner_test
  SOURCES xpc_mlx_image_gen_runner_test.cpp
  LIBS tolvane_image_gen_runner tolvane_contracts_generation tolvane_platform_json)
