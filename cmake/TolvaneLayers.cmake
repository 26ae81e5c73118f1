# The layer table: every library and program of the product in one layer,
# lowest first, and for each layer the layers it uses (USES), all of them:
# what a layer uses is a graph, not a chain, and a layer uses nothing the
# table does not name. Its targets may link, and its sources include, their
# own layer and those layers only. The configuration fails on a link that
# points anywhere else, on a product target missing from this table, and
# when the compute service or what it shares with the app reaches network,
# WebSocket, keychain or app networking code, ours or imported, or the app's
# data model (cmake/TolvaneLayerCheck.cmake); the test LayerCheck.includes
# holds the sources' includes to the same table (cmake/include_graph_check.py).
#
# A new library goes into the LIBRARIES of the layer of the code it serves;
# layers follow libraries, not folders (a library of the app's root or of a
# room may sit lower than its folder's neighbours when lower layers use it).

# The in-house engine: the C++ standard library and POSIX only.
tolvane_layer(engine
  LIBRARIES
    nerrin_core nerrin_model_api nerrin_model nerrin_profiling nerrin_cpu nerrin_gpu
    nerrin_vision nerrin_loading nerrin_text nerrin_template nerrin_wire nerrin_service
    nerrin_c_api nerrin)

# Our stand-ins for the operating system's services (platform/); the mapped
# weights reader of platform/array uses the engine core.
tolvane_layer(platform USES engine
  LIBRARIES
    tolvane_platform_error tolvane_platform_posix tolvane_platform_files tolvane_platform_storage
    tolvane_platform_exec tolvane_platform_json tolvane_platform_unicode tolvane_platform_regex
    tolvane_platform_language tolvane_language_identification tolvane_platform_log tolvane_platform_crypto tolvane_platform_defaults
    tolvane_platform_keychain tolvane_platform_sandbox tolvane_platform_xpc_error tolvane_platform_xpc
    tolvane_platform_http tolvane_platform_websocket tolvane_libtorch tolvane_platform_array tolvane_platform_media
    tolvane_dbus_bus tolvane_power_assertion tolvane_desktop_notifications tolvane_launch_at_login
    tolvane_session_idle
    tolvane_platform_documents tolvane_platform_text_recognition)

# The records the app shares with its services, and the deliverables'
# identity (the services' names, folders and log subsystems).
tolvane_layer(shared_records USES platform
  LIBRARIES
    tolvane_shared_records tolvane_bundle_identity)

# The app's data model (sessions, settings, earnings, legal records), its
# version, labels and device identity.
tolvane_layer(records USES platform shared_records
  LIBRARIES
    tolvane_data_model tolvane_app_version tolvane_workload_labels
    tolvane_device_fingerprint tolvane_speech_permission tolvane_error_presenter)

# The speech, diffusion and Whisper packages (packages/), used by the compute
# service and the app's in-process runners.
tolvane_layer(packages USES platform
  LIBRARIES
    tolvane_voxmere_lexora voxmere_lexicon_generator tolvane_voxmere tolvane_voxmere_speech
    tolvane_sabledraw tolvane_sabledraw_pipeline
    tolvane_whisper)

# Job contracts and sealed formats the app shares with the services: what the
# compute service and the tool executor link of the app.
tolvane_layer(contracts USES platform shared_records
  LIBRARIES
    tolvane_contract_conventions tolvane_contracts_text_speech tolvane_contracts_media
    tolvane_contracts_generation tolvane_sealed_contracts tolvane_sealed_execution
    tolvane_compute_service_protocol tolvane_tool_guest_contracts tolvane_xpc_bounded_file_bundle
    tolvane_xpc_reconnect_policy tolvane_router_pubkey tolvane_envelope tolvane_runner_ipc
    tolvane_model_snapshot tolvane_verified_model_store tolvane_sealed_executor_key_registration
    tolvane_model_resource_profile
    tolvane_chat_payload)

# The app's services, one room each, in the order they use each other:
# app/Networking, app/Security, the app's end of job execution, app/Models,
# app/Energy, app/Diagnostics; then those of the app's root.
tolvane_layer(networking USES platform shared_records
  LIBRARIES
    tolvane_control_plane_environment tolvane_outbound_policy tolvane_pinned_session
    tolvane_artifact_upload tolvane_trusted_download tolvane_task_scratch)

tolvane_layer(security USES platform shared_records records contracts networking
  LIBRARIES
    tolvane_verified_manifest_cache tolvane_manifest_fetch_deadline tolvane_phase_telemetry
    tolvane_signed_manifest tolvane_quarantine tolvane_security_posture tolvane_disk_encryption_status
    tolvane_sealed_executor_key_proof tolvane_nonce_record)

# The app's end of job execution (app/Execution): the clients of the two
# services, the executor-key broker, and the protocol every runner implements.
tolvane_layer(execution USES platform shared_records records contracts security
  LIBRARIES
    tolvane_compute_service_link tolvane_xpc_client_core tolvane_tool_executor_client
    tolvane_sealed_executor_key_broker tolvane_selftest_sealed_xpc tolvane_selftest_xpc_reuse
    tolvane_runner_protocol tolvane_token_stream)

tolvane_layer(models USES engine platform shared_records records contracts networking security execution
  LIBRARIES
    tolvane_offering_tables tolvane_served_catalog tolvane_model_catalog tolvane_model_downloads
    tolvane_model_stage_telemetry tolvane_model_supply tolvane_selftest_model_worker_authorization)

tolvane_layer(energy USES platform shared_records
  LIBRARIES
    tolvane_power_supply tolvane_power_sampler tolvane_location_resolver)

tolvane_layer(diagnostics USES platform shared_records records networking
  LIBRARIES
    tolvane_diagnostics_reporter)

tolvane_layer(app_services USES platform shared_records records contracts networking models energy
  LIBRARIES
    tolvane_app_models tolvane_api_client tolvane_keychain_store tolvane_electricity_tariff tolvane_energy_monitor
    tolvane_notification_manager tolvane_update_manager tolvane_routine_manager
    tolvane_whisper_variant tolvane_capability_prober tolvane_mac_handoff_state tolvane_provider_instance_lock tolvane_startup_cleanup)

# The runners (app/Runners) and the coordinator link, lanes and terminal
# outbox (app/Capability).
tolvane_layer(runners USES engine platform shared_records records packages contracts networking security execution models app_services
  LIBRARIES
    tolvane_workload_lists tolvane_speech_lane tolvane_xpc_runners tolvane_mlx_vlm_runner_rules
    tolvane_text_runners tolvane_vision_language_runner tolvane_bgremove_runner tolvane_whisper_runners
    tolvane_createml_train_runner tolvane_image_gen_runner tolvane_video_runners tolvane_finetune_runner tolvane_runner_registry
    tolvane_language_runners
    tolvane_audio_runners
    tolvane_image_runners tolvane_upscale_runner tolvane_caption_runner
    tolvane_vision_analysis_runners
    tolvane_document_runners
    tolvane_selftest_runners_fixtures tolvane_selftest_runners
    tolvane_admission tolvane_progress_frame_throttle
    tolvane_live_telemetry_sampler tolvane_router_frames tolvane_router_intake tolvane_router_link_timing
    tolvane_terminal_outbox tolvane_terminal_outbox_storage tolvane_link_terminal_delivery
    tolvane_router_link tolvane_lane_availability tolvane_selftest_lanes
    tolvane_video_gen_runner tolvane_speech_runners
    tolvane_inprocess_runners tolvane_inprocess_speech_runner
    tolvane_inprocess_whisper_runners tolvane_inprocess_ocr_runner
    tolvane_inprocess_language_runners tolvane_inprocess_vision_language_runner
    tolvane_diffusion_runners)

# The provider engine and the view model.
tolvane_layer(provider USES platform shared_records records contracts networking security execution models app_services runners
  LIBRARIES
    tolvane_device_state tolvane_device_state_engine_port
    tolvane_provider_host tolvane_app_view_model tolvane_feedback_reporter tolvane_headless_report
    tolvane_dev_coordinator)

# The program entry and the desktop interface.
tolvane_layer(entry USES platform shared_records records contracts networking security execution models energy diagnostics app_services runners provider
  LIBRARIES
    tolvane_program_entry tolvane_app_shell tolvane_desktop_models tolvane_desktop_app
    tolvane_desktop_start tolvane
    tolvane_models_pane)

# The compute service, in four layers (compute-service/README.md). Its core:
# the service object (admission, claims, replies, progress), its gates,
# scratch, resident model store, memory pressure, the executor-key store,
# and the job family modules' entry and loader.
tolvane_layer(compute_core USES platform shared_records contracts
  LIBRARIES
    tolvane_compute_service_resident_model_store tolvane_compute_service_process_gate
    tolvane_compute_service_scratch tolvane_compute_service_memory_pressure tolvane_executor_key_store
    tolvane_compute_service_core tolvane_compute_service_job_families)

# Its hosts and workers: the model hosts, the networks and the workers of
# every job kind, each on the libraries of its kind.
tolvane_layer(compute_workers USES engine platform shared_records packages contracts compute_core
  LIBRARIES
    tolvane_compute_service_nerrin tolvane_compute_service_language_model tolvane_compute_service_builtin_workers
    tolvane_compute_service_language_model_workers tolvane_compute_service_array_library
    tolvane_compute_service_vision_documents tolvane_compute_service_vision_language
    tolvane_compute_service_speech_synthesis tolvane_compute_service_bgremove tolvane_compute_service_whisper
    tolvane_compute_service_flux2_image tolvane_compute_service_finetune
    tolvane_compute_service_video
    tolvane_compute_service_tabular_training
    tolvane_compute_service_language
    tolvane_compute_service_audio
    tolvane_compute_service_system_speech
    tolvane_compute_service_images
    tolvane_compute_service_upscale
    tolvane_array_library_configuration
    tolvane_compute_service_wan_video
    tolvane_compute_service_vision_analysis
    tolvane_compute_service_documents
    tolvane_compute_service_diffusion)

# Its handlers: the job methods, plain and sealed, the job table, the job
# family modules built from them, and the base library the service and its
# modules share.
tolvane_layer(compute_handlers USES engine platform shared_records contracts compute_core compute_workers
  LIBRARIES
    tolvane_compute_service_video_handlers
    tolvane_compute_service_handlers tolvane_jobs_array tolvane_jobs_media
    tolvane_compute_service_vision_handlers tolvane_jobs_vision
    tolvane_jobs_tabular
    tolvane_compute_service_language_handlers tolvane_jobs_language
    tolvane_jobs_audio
    tolvane_jobs_speech
    tolvane_jobs_image
    tolvane_jobs_analysis
    tolvane_compute_service_document_handlers tolvane_jobs_documents
    tolvane_compute_service_base)

# Its program: sandbox, socket, peer checks, the job table with the modules'.
tolvane_layer(compute_main USES platform contracts compute_core compute_handlers
  LIBRARIES
    TolvaneComputeService)

tolvane_layer(tool_executor_service USES platform shared_records contracts
  LIBRARIES
    tolvane_tool_executor_service_core TolvaneToolExecutorService)

# The compute service runs without network access, and the contracts and
# shared records are what it links of the app: none may hold HTTP, WebSocket
# or keychain code, anything of the app's networking room or data model,
# nor a network library (libcurl; OpenSSL's TLS, which the crypto library
# does not need), nor include the headers of one or of Asio's and Beast's
# network parts. (The socket calls themselves are the sandbox's to refuse: the
# test build's service probes with them that it does.)
tolvane_sandboxed_layers(
  LAYERS shared_records contracts compute_core compute_workers compute_handlers compute_main
  FORBIDDEN tolvane_platform_http tolvane_platform_websocket tolvane_platform_keychain OpenSSL::SSL CURL::libcurl
  FORBIDDEN_LAYERS networking records
  FORBIDDEN_FILES curl ssl
  FORBIDDEN_HEADERS curl/ openssl/ssl.h boost/asio/ip/ boost/asio/ssl boost/asio.hpp boost/beast)

# Test programs and fixtures made without the test helpers.
tolvane_test_only(
  nerrin_bench_models nerrin-bench nerrin_service_client tolvane_xpc_test_service
  tolvane_program_entry_probe tolvane_desktop_forward_probe
  tolvane_fake_nerrin tolvane_fake_nerrin_abi1 tolvane_fake_nerrin_abi3 tolvane_fake_nerrin_no_free
  tolvane_fake_nerrin_no_image tolvane_fake_nerrin_no_policy
  tolvane_voxmere_model_test_support tolvane_voxmere_lexicon_test_support tolvane_empty_program
  tolvane_descriptor_loader_probe_one tolvane_descriptor_loader_probe_two tolvane_sealed_contract_fuzz_seeds
  tolvane_background_removal_real_model_check)
