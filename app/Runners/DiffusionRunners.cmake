# The diffusion image runners ("sd_mlx", "mlx_image") with the broker steps
# they share, and the placeholder runners of work this build does not offer.
tolvane_library(tolvane_diffusion_runners
  SOURCES xpc_image_generation_broker.cpp placeholder_runners.cpp
  PUBLIC_LIBS tolvane_xpc_runners tolvane_contracts_generation tolvane_sabledraw tolvane_platform_json
  PRIVATE_LIBS tolvane_image_gen_runner tolvane_sealed_contracts tolvane_artifact_upload tolvane_task_scratch tolvane_trusted_download
               tolvane_platform_unicode tolvane_platform_posix tolvane_platform_xpc)
tolvane_test(tolvane_diffusion_runners_test
  SOURCES xpc_image_generation_broker_test.cpp
  LIBS tolvane_diffusion_runners tolvane_sealed_contracts tolvane_contracts_generation tolvane_platform_json)
