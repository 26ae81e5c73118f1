tolvane_library(tolvane_model_downloads
  SOURCES
    disk_space.cpp
    model_cache_access.cpp
    model_cache_notice.cpp
    model_download_retry.cpp
    model_warming.cpp
    model_artifact_network_policy.cpp
  PUBLIC_LIBS tolvane_model_resource_profile tolvane_model_snapshot Boost::url
  PRIVATE_LIBS tolvane_platform_posix tolvane_platform_http tolvane_trusted_download tolvane_platform_error
               tolvane_platform_unicode)

tolvane_test(tolvane_model_downloads_test
  SOURCES
    disk_space_test.cpp
    model_cache_access_test.cpp
    model_download_retry_test.cpp
    model_artifact_network_policy_test.cpp
    model_warming_test.cpp
  LIBS tolvane_model_downloads tolvane_test_temp_dir tolvane_platform_http tolvane_platform_error)

# How staging reports to the job it serves; the provider engine binds the sinks.
tolvane_library(tolvane_model_stage_telemetry
  SOURCES model_stage_telemetry.cpp
  PUBLIC_LIBS tolvane_model_snapshot tolvane_platform_exec tolvane_data_model)

tolvane_library(tolvane_model_supply
  SOURCES
    model_download_admission.cpp
    model_file_download.cpp
    model_snapshot_stager.cpp
    model_snapshot_identity.cpp
    mlx_model_cache.cpp
    mlx_weights_downloader.cpp
    model_manager.cpp
    model_prefetcher.cpp
    model_supply_policy.cpp
    model_admission_report.cpp
    model_catalog_item.cpp
    model_artifact_hub_client.cpp
    catalog_hub_downloader.cpp
    mlx_tokenizer_loader.cpp
  PUBLIC_LIBS tolvane_model_downloads tolvane_model_stage_telemetry tolvane_model_catalog tolvane_offering_tables tolvane_model_snapshot
              tolvane_platform_exec tolvane_platform_json tolvane_platform_posix tolvane_data_model
  PRIVATE_LIBS tolvane_trusted_download tolvane_platform_http tolvane_platform_crypto tolvane_signed_manifest
               tolvane_verified_model_store tolvane_platform_log tolvane_platform_files tolvane_served_catalog
               tolvane_platform_unicode nerrin_text nerrin_template)

tolvane_test(tolvane_model_supply_test
  SOURCES
    model_snapshot_stager_test.cpp
    mlx_model_cache_test.cpp
    mlx_weights_downloader_test.cpp
    model_manager_test.cpp
    model_prefetcher_test.cpp
    model_supply_policy_test.cpp
    model_admission_report_test.cpp
    model_catalog_item_test.cpp
    catalog_hub_downloader_test.cpp
    mlx_tokenizer_loader_test.cpp
  LIBS tolvane_model_supply nerrin_text_test_support tolvane_signed_manifest tolvane_test_manifest_routes tolvane_control_plane_environment
       tolvane_served_catalog tolvane_runner_protocol tolvane_verified_model_store tolvane_test_coordinator tolvane_test_model_hub_routes
       tolvane_test_temp_dir tolvane_platform_http tolvane_platform_files)

tolvane_benchmark(tolvane_model_supply_benchmark
  SOURCES model_supply_benchmark.cpp
  LIBS tolvane_model_supply tolvane_signed_manifest tolvane_verified_model_store tolvane_test_manifest_routes
       tolvane_test_model_hub_routes tolvane_test_coordinator tolvane_control_plane_environment tolvane_platform_http)

tolvane_library(tolvane_selftest_model_worker_authorization
  SOURCES selftest_model_worker_authorization.cpp
  PUBLIC_LIBS tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_xpc tolvane_verified_model_store tolvane_platform_posix tolvane_contracts_text_speech tolvane_contracts_media
               tolvane_compute_service_link)

# Also run against the real service binary; which job methods it runs depends
# on whether its array library is built here.
tolvane_test(tolvane_selftest_model_worker_authorization_test
  SOURCES selftest_model_worker_authorization_test.cpp
  LIBS tolvane_selftest_model_worker_authorization tolvane_platform_xpc tolvane_contracts_text_speech tolvane_contracts_media
       tolvane_platform_json tolvane_compute_service_link tolvane_test_temp_dir tolvane_platform_files
  DEPENDS TolvaneComputeService
  DEFINITIONS COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>"
    SERVICE_RUNS_TEXT_EMBEDDING=$<TARGET_EXISTS:tolvane_compute_service_array_library>
    SERVICE_RUNS_SPEECH_SYNTHESIS=$<TARGET_EXISTS:tolvane_compute_service_speech_synthesis>)

# A real snapshot from the real model hub through the product's downloader,
# then a chat job on it (label realmodel; only 127.0.0.1 and the hub are reached).
tolvane_realmodel_test(tolvane_real_hub_stage_test
  SOURCES real_hub_stage_test.cpp
  LIBS tolvane_model_supply tolvane_verified_model_store nerrin_c_api tolvane_test_temp_dir tolvane_platform_crypto
       tolvane_platform_files tolvane_platform_json
  TIMEOUT 600)
