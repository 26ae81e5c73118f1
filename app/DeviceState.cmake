# The provider engine: enrolment, the coordinator link's owner, admission,
# dispatch, availability, capability and upkeep; and its hardware probe.
tolvane_library(tolvane_capability_prober
  SOURCES capability_prober.cpp capability_prober_models.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_exec tolvane_model_resource_profile
  PRIVATE_LIBS tolvane_platform_media tolvane_served_catalog tolvane_offering_tables
    tolvane_whisper_variant tolvane_contracts_text_speech)

tolvane_library(tolvane_device_state
  SOURCES
    wall_clock_race.cpp
    dispatch_progress.cpp
    device_state.cpp
    device_state_admission.cpp
    device_state_dispatch.cpp
    device_state_ending.cpp
    device_state_availability.cpp
    device_state_capability.cpp
    device_state_environment.cpp
  PUBLIC_LIBS tolvane_capability_prober tolvane_data_model tolvane_runner_registry tolvane_admission
    tolvane_live_telemetry_sampler tolvane_routine_manager tolvane_disk_encryption_status tolvane_security_posture
    tolvane_served_catalog tolvane_sealed_executor_key_registration tolvane_task_scratch tolvane_api_client
    tolvane_phase_telemetry tolvane_platform_exec tolvane_platform_log tolvane_platform_posix tolvane_model_downloads
  PRIVATE_LIBS tolvane_outbound_policy tolvane_artifact_upload tolvane_lane_availability tolvane_power_assertion tolvane_platform_storage tolvane_model_stage_telemetry
    tolvane_sealed_executor_key_proof tolvane_offering_tables tolvane_token_stream tolvane_bundle_identity tolvane_platform_unicode
    tolvane_error_presenter)

tolvane_test(tolvane_device_state_test
  SOURCES
    capability_prober_test.cpp
    wall_clock_race_test.cpp
    dispatch_progress_test.cpp
    device_state_test.cpp
    device_state_admission_test.cpp
    device_state_dispatch_test.cpp
    device_state_upkeep_test.cpp
    device_state_handoff_test.cpp
  LIBS tolvane_device_state tolvane_test_temp_dir)

# The provider end to end against the local test coordinator (control plane
# and router).
tolvane_test(tolvane_provider_end_to_end_test
  ALONE
  SOURCES provider_end_to_end_test.cpp
  LIBS tolvane_router_link tolvane_device_state tolvane_api_client tolvane_artifact_upload tolvane_quarantine
    tolvane_control_plane_environment tolvane_keychain_store tolvane_platform_keychain tolvane_platform_files
    tolvane_platform_http tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator tolvane_test_temp_dir)
