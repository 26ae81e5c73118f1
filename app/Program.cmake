# The provider without a window: session, engine, built-in runners and link.
tolvane_library(tolvane_provider_host
  SOURCES provider_host.cpp provider_start_check.cpp
  PUBLIC_LIBS tolvane_device_state tolvane_compute_service_link tolvane_data_model tolvane_keychain_store
    tolvane_platform_exec tolvane_tool_executor_client
  PRIVATE_LIBS tolvane_router_link tolvane_runner_registry tolvane_quarantine tolvane_api_client
    tolvane_signed_manifest tolvane_served_catalog tolvane_model_supply tolvane_platform_log tolvane_bundle_identity
    tolvane_offering_tables tolvane_sealed_executor_key_registration
    tolvane_platform_xpc tolvane_platform_json tolvane_speech_permission tolvane_lane_availability
    tolvane_platform_defaults tolvane_trusted_download)

# The Tolvane program (the provider app).
# What the headless provider prints while it runs.
tolvane_library(tolvane_headless_report
  SOURCES headless_report.cpp
  PUBLIC_LIBS tolvane_device_state tolvane_data_model
  PRIVATE_LIBS tolvane_routine_manager)
tolvane_test(tolvane_headless_report_test
  SOURCES headless_report_test.cpp
  LIBS tolvane_headless_report)

if(TOLVANE_TESTING)
  # A local coordinator for either entry (`--dev-coordinator FILE`).
  tolvane_library(tolvane_dev_coordinator
    SOURCES dev_coordinator.cpp
    PUBLIC_LIBS tolvane_provider_host tolvane_model_resource_profile
    PRIVATE_LIBS tolvane_control_plane_environment tolvane_model_snapshot tolvane_offering_tables tolvane_routine_manager
                 tolvane_platform_http
                 tolvane_platform_json)
  tolvane_test(tolvane_dev_coordinator_test
    SOURCES dev_coordinator_test.cpp
    LIBS tolvane_dev_coordinator tolvane_routine_manager tolvane_platform_exec)
endif()

add_executable(tolvane main.cpp headless_provider.cpp)
_tolvane_ci_warnings_as_errors(tolvane)
target_include_directories(tolvane PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tolvane PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(tolvane PRIVATE tolvane_lane_availability tolvane_selftest_lanes tolvane_provider_host
  tolvane_device_state tolvane_headless_report tolvane_provider_instance_lock tolvane_platform_log
  tolvane_diagnostics_reporter tolvane_startup_cleanup tolvane_trusted_download)
if(TOLVANE_TESTING)
  target_compile_definitions(tolvane PRIVATE TOLVANE_TESTING=1)
  target_link_libraries(tolvane PRIVATE tolvane_dev_coordinator)
endif()
# The app starts the compute service that lies beside it, as in an install.
add_dependencies(tolvane TolvaneComputeService)
add_custom_command(TARGET tolvane POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:TolvaneComputeService>
          $<TARGET_FILE_DIR:tolvane>/TolvaneComputeService
  VERBATIM)

# The provider from a signed assignment through the real, sandboxed compute
# service to the result at the local test coordinator.
tolvane_test(tolvane_provider_host_test
  SOURCES provider_host_test.cpp
  TIMEOUT 300
  LIBS tolvane_provider_host tolvane_device_state tolvane_keychain_store tolvane_control_plane_environment
    tolvane_trusted_download tolvane_router_pubkey tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
    tolvane_platform_crypto tolvane_platform_xpc tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
    tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_model_hub_routes tolvane_test_sealer
    tolvane_test_temp_dir tolvane_test_opened_files_watch tolvane_platform_language
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")

# `tolvane --headless` as its own process against a local coordinator.
tolvane_test(tolvane_headless_provider_test
  SOURCES headless_provider_test.cpp
  TIMEOUT 400
  LIBS tolvane_platform_files tolvane_platform_defaults tolvane_platform_json tolvane_test_cpu_bench_jobs tolvane_test_control_plane tolvane_test_router
    tolvane_test_coordinator tolvane_test_chat_jobs tolvane_test_manifest_routes tolvane_test_model_hub_routes
    tolvane_test_temp_dir
  DEPENDS tolvane
  # The README's offering is what a run advertises.
  DEFINITIONS TOLVANE_PATH="$<TARGET_FILE:tolvane>" TOLVANE_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
# The program entry: self-test switches, then the headless provider or the desktop app.
target_link_libraries(tolvane PRIVATE tolvane_program_entry)
if(TARGET tolvane_desktop_start)
  target_link_libraries(tolvane PRIVATE tolvane_desktop_start)
  target_compile_definitions(tolvane PRIVATE TOLVANE_DESKTOP_APP=1)
endif()

# The job kinds end to end: each from the coordinator's signed assignments
# through the provider host and the real, sandboxed compute service, checked
# against an independent reference (the engine, the network run here, the
# wrapped library's own command line). They share two executables, one without
# and one with LibTorch, so their common headers (the host, the coordinator,
# the fixtures) are compiled once per unity batch rather than once per kind;
# each file keeps its helpers in a namespace named after it. The LibTorch ones
# stay apart so that the other kinds' processes do not load it.
set(_tv_e2e_common tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
  tolvane_trusted_download
  tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
  tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
  tolvane_platform_crypto tolvane_platform_json tolvane_sealed_contracts tolvane_contracts_media
  tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
  tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes tolvane_test_sealer
  tolvane_test_temp_dir)

# Plain and sealed chat against the engine's own answer; transcode, thumbnails
# and composition in the "media" module, split and concat in the app, read back
# by ffmpeg/ffprobe; tabular training reloaded in XGBoost; language
# identification, translation and rerank against CLD2, the `apertium` command
# and a rerank computed here; audio jobs on audio made by espeak-ng and sox;
# system speech against the espeak-ng command; image filters and HEIC against
# the filters' definitions and libheif; captioning on a tiny generated
# vision-language model; text recognition and PDF operations against the
# tesseract, qpdf and pdftotext commands; image analyses, optical flow and
# trajectories (OpenCV and ZBar) where that module is built.
set(_tv_e2e_sources chat_job_end_to_end_test.cpp video_job_end_to_end_test.cpp
  tabular_train_job_end_to_end_test.cpp language_job_end_to_end_test.cpp audio_job_end_to_end_test.cpp
  system_speech_job_end_to_end_test.cpp image_filter_job_end_to_end_test.cpp heic_job_end_to_end_test.cpp
  caption_job_end_to_end_test.cpp ocr_job_end_to_end_test.cpp pdf_job_end_to_end_test.cpp)
set(_tv_e2e_libs tolvane_compute_service_language_model tolvane_test_chat_jobs tolvane_media_test_support
  tolvane_video_runners tolvane_tabular_training_test_support tolvane_platform_language cld2::cld2
  tolvane_test_run_program tolvane_audio_test_support tolvane_offering_tables tolvane_image_test_support
  tolvane_vision_language_test_fixtures tolvane_compute_service_vision_documents tolvane_model_catalog
  tolvane_test_hub_snapshot tolvane_documents_test_support)
set(_tv_e2e_modules tolvane_jobs_media tolvane_jobs_language tolvane_jobs_audio tolvane_jobs_image
  tolvane_jobs_vision tolvane_jobs_documents)
if(TOLVANE_VISION_ANALYSIS)
  list(APPEND _tv_e2e_sources vision_analysis_job_end_to_end_test.cpp)
  list(APPEND _tv_e2e_libs tolvane_vision_analysis_test_support tolvane_vision_analysis_runners)
  list(APPEND _tv_e2e_modules tolvane_jobs_analysis)
endif()
tolvane_test(tolvane_job_end_to_end_test
  ALONE
  SOURCES ${_tv_e2e_sources}
  TIMEOUT 900
  LIBS ${_tv_e2e_common} ${_tv_e2e_libs}
  ENVIRONMENT OMP_WAIT_POLICY=passive
  DEPENDS TolvaneComputeService ${_tv_e2e_modules}
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")

# The kinds whose references need LibTorch: background removal, text to image
# and diffusion against the pipelines run here on the same files, text and
# image to video (also read by ffprobe), Whisper against the reference
# network's decode, LoRA fine-tuning (the adapter loaded by the engine here),
# array-library speech (checked with soxi and the network; skipped where the
# lexicon bundle was not generated) and upscaling against the network in double
# precision.
if(TOLVANE_TESTING AND TARGET tolvane_platform_array)
  tolvane_test(tolvane_array_job_end_to_end_test
    ALONE
    SOURCES bgremove_job_end_to_end_test.cpp image_gen_job_end_to_end_test.cpp video_gen_job_end_to_end_test.cpp
      diffusion_job_end_to_end_test.cpp whisper_job_end_to_end_test.cpp finetune_job_end_to_end_test.cpp
      kokoro_job_end_to_end_test.cpp upscale_job_end_to_end_test.cpp
    TIMEOUT 1200
    LIBS ${_tv_e2e_common} tolvane_compute_service_bgremove tolvane_bgremove_test_fixtures
      tolvane_compute_service_flux2_image tolvane_flux2_image_test_fixtures tolvane_sabledraw
      tolvane_compute_service_wan_video tolvane_wan_video_test_fixtures tolvane_media_test_support
      tolvane_test_hub_snapshot tolvane_sabledraw_pipeline tolvane_sabledraw_test_fixtures
      tolvane_whisper_test_support tolvane_compute_service_whisper tolvane_test_whisper_jobs tolvane_finetune_test_fixtures
      nerrin_loading
      nerrin_model tolvane_test_chat_jobs tolvane_voxmere_speech tolvane_voxmere_model_test_support
      tolvane_model_downloads tolvane_upscale_runner tolvane_upscale_test_support
      tolvane_vision_language_test_fixtures tolvane_compute_service_vision_documents)
  add_dependencies(tolvane_array_job_end_to_end_test TolvaneComputeService tolvane_jobs_array)
  target_compile_definitions(tolvane_array_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>"
    LEXORA_BUNDLE_DIR="${PROJECT_BINARY_DIR}/packages/voxmere/lexora/Voxmere_Lexora.bundle"
    KOKORO_E2E_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
