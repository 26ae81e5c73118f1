# The provider without a window: session, engine, built-in runners and link.
tolvane_library(tolvane_provider_host
  SOURCES provider_host.cpp
  PUBLIC_LIBS tolvane_device_state tolvane_compute_service_link tolvane_data_model tolvane_keychain_store
    tolvane_platform_exec tolvane_tool_executor_client
  PRIVATE_LIBS tolvane_router_provider_link tolvane_runner_registry tolvane_quarantine tolvane_api_client
    tolvane_signed_manifest tolvane_served_catalog tolvane_model_supply tolvane_platform_log tolvane_bundle_identity
    tolvane_offering_tables tolvane_sealed_executor_key_registration
    tolvane_platform_xpc tolvane_platform_json tolvane_speech_permission)

# The Tolvane program (the provider app).
# What the headless provider prints while it runs.
tolvane_library(tolvane_headless_report
  SOURCES headless_report.cpp
  PUBLIC_LIBS tolvane_device_state tolvane_data_model)
tolvane_test(tolvane_headless_report_test
  SOURCES headless_report_test.cpp
  LIBS tolvane_headless_report)

if(TOLVANE_TESTING)
  # A local coordinator for either entry (`--dev-coordinator FILE`).
  tolvane_library(tolvane_dev_coordinator
    SOURCES dev_coordinator.cpp
    PUBLIC_LIBS tolvane_provider_host
    PRIVATE_LIBS tolvane_control_plane_environment tolvane_model_snapshot tolvane_platform_http tolvane_platform_json)
endif()

add_executable(tolvane main.cpp headless_provider.cpp)
target_include_directories(tolvane PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tolvane PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(tolvane PRIVATE tolvane_lane_availability tolvane_selftest_lanes tolvane_provider_host
  tolvane_device_state tolvane_headless_report tolvane_provider_instance_lock tolvane_platform_log
  tolvane_diagnostics_reporter tolvane_startup_cleanup)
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
    tolvane_router_pubkey tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
    tolvane_platform_crypto tolvane_platform_xpc tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
    tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_model_hub_routes tolvane_test_sealer
    tolvane_test_temp_dir tolvane_test_opened_files_watch tolvane_platform_language)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_provider_host_test TolvaneComputeService)
  target_compile_definitions(tolvane_provider_host_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# A plain and a sealed language-model chat from the coordinator's assignment
# through the provider host and the real compute service, checked against
# the engine's own answer.
tolvane_test(tolvane_chat_job_end_to_end_test
  SOURCES chat_job_end_to_end_test.cpp
  TIMEOUT 600
  LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
    tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store tolvane_served_catalog tolvane_data_model
    tolvane_platform_keychain tolvane_platform_files tolvane_platform_http tolvane_platform_crypto
    tolvane_compute_service_language_model tolvane_test_chat_jobs tolvane_test_cpu_bench_jobs tolvane_test_router
    tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes tolvane_test_manifest_routes
    tolvane_test_model_hub_routes tolvane_test_sealer tolvane_test_temp_dir)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_chat_job_end_to_end_test TolvaneComputeService)
  target_compile_definitions(tolvane_chat_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# Background removal from the coordinator's assignment through the provider
# host and the real compute service, checked against the network run here on
# the same checkpoint. Built where LibTorch is (the network needs it).
if(TARGET tolvane_platform_array)
  tolvane_test(tolvane_bgremove_job_end_to_end_test
    SOURCES bgremove_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_compute_service_bgremove tolvane_bgremove_test_fixtures
      tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
      tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_bgremove_job_end_to_end_test TolvaneComputeService)
    target_compile_definitions(tolvane_bgremove_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endif()

# Text to image through the same host and service, checked against the
# pipeline run here on the same model directory.
if(TARGET tolvane_platform_array)
  tolvane_test(tolvane_image_gen_job_end_to_end_test
    SOURCES image_gen_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_compute_service_flux2_image tolvane_flux2_image_test_fixtures
      tolvane_sabledraw tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane
      tolvane_test_coordinator tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes
      tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_image_gen_job_end_to_end_test TolvaneComputeService)
    target_compile_definitions(tolvane_image_gen_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endif()

# Text and image to video through the same host and service, checked against
# the pipeline and writer run here on the same snapshot, and read by ffprobe.
if(TARGET tolvane_platform_array)
  tolvane_test(tolvane_video_gen_job_end_to_end_test
    SOURCES video_gen_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_compute_service_wan_video tolvane_wan_video_test_fixtures
      tolvane_sabledraw tolvane_media_test_support tolvane_test_cpu_bench_jobs tolvane_test_router
      tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes tolvane_test_manifest_routes
      tolvane_test_model_hub_routes tolvane_test_hub_snapshot tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_video_gen_job_end_to_end_test TolvaneComputeService)
    target_compile_definitions(tolvane_video_gen_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endif()

# Diffusion image generation, plain and sealed, through the same host and
# service, checked against the package's pipeline run here on the same files.
if(TOLVANE_TESTING AND TARGET tolvane_platform_array)
  tolvane_test(tolvane_diffusion_job_end_to_end_test
    SOURCES diffusion_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_sealed_contracts tolvane_sabledraw tolvane_sabledraw_pipeline
      tolvane_sabledraw_test_fixtures tolvane_test_hub_snapshot tolvane_test_cpu_bench_jobs tolvane_test_router
      tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes tolvane_test_manifest_routes
      tolvane_test_model_hub_routes tolvane_test_sealer tolvane_test_temp_dir)
  add_dependencies(tolvane_diffusion_job_end_to_end_test TolvaneComputeService tolvane_jobs_array)
  target_compile_definitions(tolvane_diffusion_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# Whisper transcription and subtitles from the coordinator's signed
# assignments through the provider host and the real compute service,
# checked against the reference network's decode of the same files.
if(TOLVANE_TESTING AND TARGET tolvane_platform_array)
  tolvane_test(tolvane_whisper_job_end_to_end_test
    SOURCES whisper_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_whisper_test_support tolvane_compute_service_whisper tolvane_test_whisper_jobs
      tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
      tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes tolvane_test_temp_dir)
  add_dependencies(tolvane_whisper_job_end_to_end_test TolvaneComputeService)
  target_compile_definitions(tolvane_whisper_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# LoRA fine-tuning, plain and sealed, from the coordinator's assignment through
# the provider host and the real compute service; the returned adapter is
# loaded by the engine here. Built where LibTorch is (the trainer needs it).
if(TARGET tolvane_platform_array)
  tolvane_test(tolvane_finetune_job_end_to_end_test
    SOURCES finetune_job_end_to_end_test.cpp
    TIMEOUT 1200
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_sealed_contracts tolvane_finetune_test_fixtures
      nerrin_loading nerrin_model tolvane_test_chat_jobs tolvane_test_cpu_bench_jobs tolvane_test_router
      tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes tolvane_test_manifest_routes
      tolvane_test_model_hub_routes tolvane_test_sealer tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_finetune_job_end_to_end_test TolvaneComputeService)
    target_compile_definitions(tolvane_finetune_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endif()

# The video jobs (transcode, thumbnails, composition through the compute
# service's "media" module; split and concat in the app) from the
# coordinator's assignments, their media made and read back by ffmpeg/ffprobe.
tolvane_test(tolvane_video_job_end_to_end_test
  SOURCES video_job_end_to_end_test.cpp
  TIMEOUT 900
  LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
    tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_platform_keychain
    tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json
    tolvane_media_test_support tolvane_video_runners tolvane_sealed_contracts tolvane_test_sealer tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane
    tolvane_test_coordinator tolvane_test_download_routes tolvane_test_model_hub_routes tolvane_test_temp_dir)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_video_job_end_to_end_test TolvaneComputeService tolvane_jobs_media)
  target_compile_definitions(tolvane_video_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# Tabular training from the coordinator's assignment through the provider host
# and the real compute service, the model reloaded in XGBoost here.
tolvane_test(tolvane_tabular_train_job_end_to_end_test
  SOURCES tabular_train_job_end_to_end_test.cpp
  TIMEOUT 600
  LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
    tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_sealed_contracts
    tolvane_platform_keychain tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json
    tolvane_tabular_training_test_support tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane
    tolvane_test_model_hub_routes
    tolvane_test_coordinator tolvane_test_download_routes tolvane_test_sealer tolvane_test_temp_dir
  ENVIRONMENT OMP_WAIT_POLICY=passive)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_tabular_train_job_end_to_end_test TolvaneComputeService)
  target_compile_definitions(tolvane_tabular_train_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# The language jobs (identification, translation, semantic rerank) from the
# coordinator's assignments through the provider host and the real compute
# service, against CLD2, the `apertium` command and a rerank computed here.
tolvane_test(tolvane_language_job_end_to_end_test
  SOURCES language_job_end_to_end_test.cpp
  TIMEOUT 600
  LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
    tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_sealed_contracts
    tolvane_platform_keychain tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json
    tolvane_platform_language cld2::cld2 tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane
    tolvane_test_model_hub_routes tolvane_test_coordinator tolvane_test_download_routes tolvane_test_sealer
    tolvane_test_run_program tolvane_test_temp_dir)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_language_job_end_to_end_test TolvaneComputeService tolvane_jobs_language)
  target_compile_definitions(tolvane_language_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# `tolvane --headless` as its own process against a local coordinator.
tolvane_test(tolvane_headless_provider_test
  SOURCES headless_provider_test.cpp
  TIMEOUT 400
  LIBS tolvane_platform_files tolvane_platform_defaults tolvane_platform_json tolvane_test_cpu_bench_jobs tolvane_test_control_plane tolvane_test_router
    tolvane_test_coordinator tolvane_test_chat_jobs tolvane_test_manifest_routes tolvane_test_model_hub_routes
    tolvane_test_temp_dir)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_headless_provider_test tolvane)
  target_compile_definitions(tolvane_headless_provider_test PRIVATE TOLVANE_PATH="$<TARGET_FILE:tolvane>")
endif()
# The program entry: self-test switches, then the headless provider or the desktop app.
target_link_libraries(tolvane PRIVATE tolvane_program_entry)
if(TARGET tolvane_desktop_start)
  target_link_libraries(tolvane PRIVATE tolvane_desktop_start)
  target_compile_definitions(tolvane PRIVATE TOLVANE_DESKTOP_APP=1)
endif()

# The audio jobs (normalize, denoise, speech transcription through the
# compute service's "audio" module) from the coordinator's assignments, their
# audio made by espeak-ng and sox and read back by ffmpeg.
tolvane_test(tolvane_audio_job_end_to_end_test
  SOURCES audio_job_end_to_end_test.cpp
  TIMEOUT 900
  LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
    tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_platform_keychain
    tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json
    tolvane_audio_test_support tolvane_sealed_contracts tolvane_test_sealer tolvane_test_cpu_bench_jobs tolvane_test_router
    tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes tolvane_test_model_hub_routes
    tolvane_test_temp_dir)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_audio_job_end_to_end_test TolvaneComputeService tolvane_jobs_audio)
  target_compile_definitions(tolvane_audio_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# Array-library speech synthesis through the same host and service, checked
# with sox's soxi and against the network run here on the same checkpoint.
# Skipped where the lexicon bundle was not generated (no festlex data).
if(TARGET tolvane_platform_array AND TOLVANE_TESTING)
  tolvane_test(tolvane_kokoro_job_end_to_end_test
    SOURCES kokoro_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
      tolvane_served_catalog tolvane_data_model tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_contracts_media tolvane_voxmere_speech
      tolvane_voxmere_model_test_support tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane
      tolvane_test_coordinator tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes
      tolvane_test_temp_dir)
  add_dependencies(tolvane_kokoro_job_end_to_end_test TolvaneComputeService)
  target_compile_definitions(tolvane_kokoro_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>"
    LEXORA_BUNDLE_DIR="${PROJECT_BINARY_DIR}/packages/voxmere/lexora/Voxmere_Lexora.bundle"
    KOKORO_E2E_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()

# System speech synthesis through the same host and the real service (its
# "speech" job family on eSpeak NG), checked against the espeak-ng command line.
if(TOLVANE_TESTING)
  tolvane_test(tolvane_system_speech_job_end_to_end_test
    SOURCES system_speech_job_end_to_end_test.cpp
    TIMEOUT 600
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_platform_keychain
      tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json tolvane_sealed_contracts
      tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
      tolvane_offering_tables tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes
      tolvane_test_sealer
      tolvane_test_temp_dir)
  add_dependencies(tolvane_system_speech_job_end_to_end_test TolvaneComputeService)
  target_compile_definitions(tolvane_system_speech_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()

# Image filters and HEIC conversion, plain and sealed, from the coordinator's
# assignment through the provider host and the real compute service (its
# "image" module); the pictures are checked against the filters' definitions
# and read back with libheif here.
foreach(_tv_image_job image_filter heic)
  tolvane_test(tolvane_${_tv_image_job}_job_end_to_end_test
    SOURCES ${_tv_image_job}_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_sealed_contracts
      tolvane_contracts_media tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_image_test_support tolvane_vision_language_test_fixtures
      tolvane_compute_service_vision_documents tolvane_test_cpu_bench_jobs tolvane_test_router
      tolvane_test_control_plane tolvane_test_model_hub_routes tolvane_test_coordinator tolvane_test_download_routes
      tolvane_test_sealer tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_${_tv_image_job}_job_end_to_end_test TolvaneComputeService tolvane_jobs_image)
    target_compile_definitions(tolvane_${_tv_image_job}_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endforeach()

# Image upscaling, plain and sealed, through the provider host and the real
# compute service (its "array" module), checked against the network computed
# here in double precision on the same checkpoint.
if(TARGET tolvane_platform_array)
  tolvane_test(tolvane_upscale_job_end_to_end_test
    SOURCES upscale_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_sealed_contracts
      tolvane_contracts_media tolvane_model_downloads tolvane_upscale_runner tolvane_platform_keychain
      tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json
      tolvane_upscale_test_support tolvane_compute_service_bgremove tolvane_vision_language_test_fixtures
      tolvane_compute_service_vision_documents tolvane_test_cpu_bench_jobs tolvane_test_router
      tolvane_test_control_plane tolvane_test_model_hub_routes tolvane_test_coordinator tolvane_test_download_routes
      tolvane_test_manifest_routes tolvane_test_sealer tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_upscale_job_end_to_end_test TolvaneComputeService tolvane_jobs_array)
    target_compile_definitions(tolvane_upscale_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endif()

# Image captioning, plain and sealed, through the provider host's own runner
# registry and the real compute service (its "vision" module), on the tiny
# generated vision-language model staged from the coordinator's hub.
tolvane_test(tolvane_caption_job_end_to_end_test
  SOURCES caption_job_end_to_end_test.cpp
  TIMEOUT 900
  LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
    tolvane_control_plane_environment tolvane_router_pubkey tolvane_model_snapshot tolvane_verified_model_store
    tolvane_served_catalog tolvane_model_catalog tolvane_offering_tables tolvane_data_model tolvane_sealed_contracts
    tolvane_contracts_media tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
    tolvane_platform_crypto tolvane_platform_json tolvane_vision_language_test_fixtures tolvane_test_hub_snapshot
    tolvane_test_cpu_bench_jobs tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator
    tolvane_test_download_routes tolvane_test_manifest_routes tolvane_test_model_hub_routes tolvane_test_sealer
    tolvane_test_temp_dir)
if(TOLVANE_TESTING)
  add_dependencies(tolvane_caption_job_end_to_end_test TolvaneComputeService tolvane_jobs_vision)
  target_compile_definitions(tolvane_caption_job_end_to_end_test PRIVATE
    COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()
# Image analyses, optical flow and trajectories from the coordinator's
# assignments through the compute service's "analysis" module (OpenCV and
# ZBar), their inputs drawn by the test.
if(TOLVANE_VISION_ANALYSIS)
  tolvane_test(tolvane_vision_analysis_job_end_to_end_test
    SOURCES vision_analysis_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_platform_keychain
      tolvane_platform_files tolvane_platform_http tolvane_platform_crypto tolvane_platform_json
      tolvane_vision_analysis_test_support tolvane_media_test_support tolvane_vision_analysis_runners
      tolvane_sealed_contracts tolvane_test_sealer tolvane_test_cpu_bench_jobs tolvane_test_router
      tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes tolvane_test_model_hub_routes
      tolvane_test_temp_dir)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_vision_analysis_job_end_to_end_test TolvaneComputeService tolvane_jobs_analysis)
    target_compile_definitions(tolvane_vision_analysis_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endif()

# Text recognition and PDF operations from the coordinator's assignments
# through the provider host and the real compute service's "documents" module;
# pictures and PDFs made by cairo here, results checked by the tesseract,
# qpdf and pdftotext commands.
foreach(_tv_kind ocr pdf)
  tolvane_test(tolvane_${_tv_kind}_job_end_to_end_test
    SOURCES ${_tv_kind}_job_end_to_end_test.cpp
    TIMEOUT 900
    LIBS tolvane_provider_host tolvane_device_state tolvane_capability_prober tolvane_keychain_store
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_data_model tolvane_sealed_contracts
      tolvane_contracts_media tolvane_platform_keychain tolvane_platform_files tolvane_platform_http
      tolvane_platform_crypto tolvane_platform_json tolvane_documents_test_support tolvane_test_cpu_bench_jobs
      tolvane_test_router tolvane_test_control_plane tolvane_test_model_hub_routes tolvane_test_coordinator
      tolvane_test_download_routes tolvane_test_sealer tolvane_test_temp_dir
    ENVIRONMENT OMP_WAIT_POLICY=passive)
  if(TOLVANE_TESTING)
    add_dependencies(tolvane_${_tv_kind}_job_end_to_end_test TolvaneComputeService tolvane_jobs_documents)
    target_compile_definitions(tolvane_${_tv_kind}_job_end_to_end_test PRIVATE
      COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
  endif()
endforeach()
