tolvane_library(tolvane_workload_lists SOURCES workload_lists.cpp)
tolvane_test(tolvane_workload_lists_test
  SOURCES workload_lists_test.cpp
  LIBS tolvane_workload_lists)

tolvane_library(tolvane_runner_protocol
  SOURCES
    engine_class.cpp
    runner_error.cpp
    workload_runner.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_exec tolvane_xpc_reconnect_policy
  PRIVATE_LIBS tolvane_token_stream)

tolvane_library(tolvane_runner_registry
  SOURCES
    runner_registry.cpp
    runner_slots.cpp
    task_cancellation_registry.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_workload_lists tolvane_platform_posix
  PRIVATE_LIBS tolvane_xpc_runners tolvane_text_runners tolvane_vision_language_runner tolvane_bgremove_runner
               tolvane_whisper_runners
               tolvane_speech_runners
               tolvane_image_gen_runner tolvane_finetune_runner tolvane_video_runners tolvane_createml_train_runner
               tolvane_image_runners tolvane_upscale_runner tolvane_caption_runner
               tolvane_platform_language
               tolvane_video_gen_runner tolvane_audio_runners tolvane_speech_permission tolvane_language_runners
               tolvane_document_runners tolvane_diffusion_runners tolvane_platform_text_recognition)
# The image and video analyses' runners where their stand-in libraries are installed.
if(TOLVANE_VISION_ANALYSIS)
  target_link_libraries(tolvane_runner_registry PRIVATE tolvane_vision_analysis_runners)
  target_compile_definitions(tolvane_runner_registry PRIVATE TOLVANE_VISION_ANALYSIS=1
    TOLVANE_FACE_CASCADE="${TOLVANE_FACE_CASCADE}")
else()
  target_compile_definitions(tolvane_runner_registry PRIVATE TOLVANE_VISION_ANALYSIS=0)
endif()

tolvane_test(tolvane_runner_registry_test
  SOURCES
    workload_runner_test.cpp
    runner_registry_test.cpp
    runner_registry_golden_test.cpp
    runner_slots_test.cpp
    task_cancellation_registry_test.cpp
  LIBS tolvane_runner_registry tolvane_signed_manifest tolvane_test_temp_dir tolvane_upscale_runner tolvane_offering_tables
  # The golden test holds the README's list of unserved workloads against the registry.
  DEFINITIONS TOLVANE_README_PATH="${PROJECT_SOURCE_DIR}/README.md")

# Which speech failures switch the speech lane off on this machine.
tolvane_library(tolvane_speech_lane
  SOURCES speech_lane.cpp
  PUBLIC_LIBS tolvane_platform_error
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_speech_lane_test
  SOURCES speech_lane_test.cpp
  LIBS tolvane_speech_lane)
