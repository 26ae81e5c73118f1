# The image upscale runner ("coreml_upscale"). The weights artifact it is
# pinned to is the build's: without a pin the workload is not offered.
set(TOLVANE_UPSCALE_PIN_URL "" CACHE STRING "URL of the pinned upscale weights artifact (empty: no upscale offered)")
set(TOLVANE_UPSCALE_PIN_SHA256 "" CACHE STRING "SHA-256 of the pinned upscale weights artifact")
set(TOLVANE_UPSCALE_PIN_SIZE "0" CACHE STRING "Size in bytes of the pinned upscale weights artifact")
tolvane_library(tolvane_upscale_runner
  SOURCES xpc_coreml_upscale_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_xpc_runners tolvane_contracts_media
              tolvane_signed_manifest tolvane_platform_exec
  PRIVATE_LIBS tolvane_image_runners tolvane_vision_language_runner tolvane_model_downloads tolvane_verified_model_store
               tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload tolvane_task_scratch
               tolvane_platform_xpc tolvane_platform_posix tolvane_platform_json)
target_compile_definitions(tolvane_upscale_runner PRIVATE
  TOLVANE_UPSCALE_PIN_URL="${TOLVANE_UPSCALE_PIN_URL}" TOLVANE_UPSCALE_PIN_SHA256="${TOLVANE_UPSCALE_PIN_SHA256}"
  TOLVANE_UPSCALE_PIN_SIZE=${TOLVANE_UPSCALE_PIN_SIZE})
