# The app shell: what the windows show, decided without a toolkit. The windows
# themselves and their Qt-free models live in ui/.
tolvane_library(tolvane_app_shell
  SOURCES app_shell.cpp
  PUBLIC_LIBS tolvane_app_view_model
  PRIVATE_LIBS tolvane_platform_defaults tolvane_routine_manager)
tolvane_test(tolvane_app_shell_test
  SOURCES app_shell_test.cpp
  LIBS tolvane_app_shell tolvane_platform_defaults tolvane_test_temp_dir)

# Found here so ui/ (added after this folder's fragments) and the start below
# see the same Qt.
find_package(Qt6 COMPONENTS Core Gui Widgets Network Svg Test Charts)
if(NOT Qt6_FOUND)
  message(STATUS "Qt 6 Widgets not found: the desktop app is not built (install qt6-base-dev qt6-svg-dev qt6-charts-dev)")
endif()

if(Qt6_FOUND)
  # The app's start without a self-test switch: launch work, then the windows.
  # The real view model over the headless provider's host, bound to the windows.
  tolvane_library(tolvane_desktop_start
    SOURCES desktop_start.cpp
    PUBLIC_LIBS tolvane_task_scratch tolvane_compute_service_link tolvane_desktop_app tolvane_keychain_store
      tolvane_startup_cleanup
    PRIVATE_LIBS tolvane_app_shell tolvane_app_view_model tolvane_provider_host tolvane_device_state_engine_port
      tolvane_error_presenter tolvane_energy_monitor
      tolvane_api_client tolvane_notification_manager tolvane_desktop_notifications
      tolvane_update_manager tolvane_launch_at_login tolvane_model_supply tolvane_platform_defaults tolvane_platform_log
      tolvane_bundle_identity tolvane_provider_instance_lock
      tolvane_diagnostics_reporter tolvane_location_resolver tolvane_trusted_download)
  if(TOLVANE_TESTING)
    target_link_libraries(tolvane_desktop_start PRIVATE tolvane_dev_coordinator)
  endif()
  tolvane_test(tolvane_desktop_start_test
    ALONE
    SOURCES desktop_start_test.cpp
    LIBS tolvane_desktop_start tolvane_desktop_app tolvane_app_shell tolvane_keychain_store tolvane_platform_keychain
      tolvane_platform_defaults tolvane_provider_instance_lock tolvane_test_temp_dir tolvane_test_run_program Qt6::Test
      tolvane_verified_model_store tolvane_device_state tolvane_provider_host tolvane_trusted_download
      tolvane_control_plane_environment tolvane_router_pubkey tolvane_platform_files tolvane_platform_http
      tolvane_test_router tolvane_test_control_plane tolvane_test_coordinator tolvane_test_download_routes
      tolvane_test_cpu_bench_jobs tolvane_test_model_hub_routes tolvane_test_sealer
    # The installed program itself, started the way the owner starts it, and
    # the compute service the signed-in model reaches.
    DEPENDS tolvane TolvaneComputeService
    DEFINITIONS TOLVANE_PATH="$<TARGET_FILE:tolvane>" COMPUTE_SERVICE_PATH="$<TARGET_FILE:TolvaneComputeService>")
endif()
