# The desktop app (Qt 6 Widgets): main window, tray popup, menus, quit guard
# and single-instance link forwarding. Qt stays inside these few units; the
# toolkit-free rules they show live in tolvane_app_shell.
tolvane_library(tolvane_app_shell
  SOURCES app_shell.cpp ui/view_model_bridge.cpp ui/window_model.cpp ui/dashboard_model.cpp ui/job_views.cpp
  PUBLIC_LIBS tolvane_app_view_model tolvane_app_models tolvane_energy_monitor
  PRIVATE_LIBS tolvane_update_manager tolvane_workload_labels tolvane_platform_unicode tolvane_platform_defaults
    ICU::i18n ICU::uc)
tolvane_test(tolvane_window_model_test
  SOURCES ui/window_model_test.cpp
  LIBS tolvane_app_shell)
tolvane_test(tolvane_dashboard_model_test
  SOURCES ui/dashboard_model_test.cpp
  LIBS tolvane_app_shell tolvane_energy_monitor tolvane_platform_defaults tolvane_test_temp_dir)
tolvane_test(tolvane_job_views_test
  SOURCES ui/job_views_test.cpp
  LIBS tolvane_app_shell)
tolvane_test(tolvane_app_shell_test
  SOURCES app_shell_test.cpp
  LIBS tolvane_app_shell tolvane_platform_defaults tolvane_test_temp_dir)
tolvane_test(tolvane_view_model_bridge_test
  SOURCES ui/view_model_bridge_test.cpp
  LIBS tolvane_app_shell tolvane_update_manager tolvane_app_view_model tolvane_api_client tolvane_keychain_store
    tolvane_notification_manager tolvane_control_plane_environment tolvane_test_control_plane tolvane_test_coordinator
    tolvane_platform_keychain tolvane_platform_defaults tolvane_platform_http tolvane_platform_json tolvane_test_temp_dir)

find_package(Qt6 COMPONENTS Core Gui Widgets Network Svg Test Charts)
if(Qt6_FOUND)
  # The windows: theme, main window, sign-in, palette, sheets, toasts, tray
  # popup; the bundled faces and marks are compiled in as resources.
  tolvane_library(tolvane_desktop_app
    SOURCES ui/desktop_app.cpp ui/desktop_shell.cpp ui/single_instance.cpp ui/theme.cpp ui/sheets.cpp
      ui/command_palette.cpp ui/toasts.cpp ui/info_bubble.cpp ui/sign_in_view.cpp ui/main_window_view.cpp
      ui/tray_popover.cpp ui/resources/ui.qrc
      ui/status_dot.cpp ui/page_column.cpp ui/dashboard_page.cpp ui/earnings_page.cpp ui/utilization_sparkline.cpp
      ui/page_parts.cpp ui/jobs_list_model.cpp ui/job_row_delegate.cpp ui/jobs_page.cpp ui/job_inspector.cpp ui/help_page.cpp
    PUBLIC_LIBS tolvane_app_shell Qt6::Widgets Qt6::Network
    PRIVATE_LIBS Qt6::Svg Qt6::Charts tolvane_error_presenter tolvane_app_version tolvane_offering_tables tolvane_platform_defaults tolvane_platform_files)
  set_target_properties(tolvane_desktop_app PROPERTIES AUTOMOC ON AUTORCC ON)
  # Our headers use the words "slots" and "signals" as names.
  target_compile_definitions(tolvane_desktop_app PUBLIC QT_NO_KEYWORDS)

  if(TOLVANE_TESTING)
    # A second process that hands links to the running instance.
    add_executable(tolvane_desktop_forward_probe ui/desktop_forward_probe_main.cpp)
    target_link_libraries(tolvane_desktop_forward_probe PRIVATE tolvane_desktop_app)
  endif()
  tolvane_test(tolvane_desktop_app_test
    SOURCES ui/desktop_shell_test.cpp
    LIBS tolvane_desktop_app tolvane_platform_defaults tolvane_test_temp_dir Qt6::Test)
  # The windows offscreen over the real view model on a fake provider engine
  # and the local test coordinator; captures go to the build folder.
  tolvane_test(tolvane_desktop_views_test
    SOURCES ui/views_test.cpp
    LIBS tolvane_desktop_app tolvane_app_shell tolvane_app_view_model tolvane_update_manager tolvane_api_client
      tolvane_keychain_store tolvane_notification_manager tolvane_control_plane_environment tolvane_test_control_plane
      tolvane_test_coordinator tolvane_platform_keychain tolvane_platform_defaults tolvane_platform_http
      tolvane_platform_json tolvane_error_presenter tolvane_energy_monitor tolvane_test_temp_dir Qt6::Test Qt6::Svg
    TIMEOUT 300)
  if(TOLVANE_TESTING)
    target_compile_definitions(tolvane_desktop_views_test PRIVATE
      TOLVANE_CAPTURE_DIR="${CMAKE_BINARY_DIR}/captures/views")
  endif()
  # The dashboard and earnings pages, the status dot and the logo offscreen.
  tolvane_test(tolvane_desktop_pages_test
    SOURCES ui/pages_test.cpp
    LIBS tolvane_desktop_app tolvane_app_shell Qt6::Test)
  if(TOLVANE_TESTING)
    target_compile_definitions(tolvane_desktop_pages_test PRIVATE
      TOLVANE_CAPTURE_DIR="${CMAKE_BINARY_DIR}/captures/pages")
  endif()
  # The jobs and help pages offscreen over the same real view model.
  tolvane_test(tolvane_desktop_job_pages_test
    SOURCES ui/jobs_page_test.cpp ui/help_page_test.cpp
    LIBS tolvane_desktop_app tolvane_app_shell tolvane_app_view_model tolvane_update_manager tolvane_api_client
      tolvane_keychain_store tolvane_notification_manager tolvane_control_plane_environment tolvane_test_control_plane
      tolvane_test_coordinator tolvane_platform_keychain tolvane_platform_defaults tolvane_platform_http
      tolvane_platform_json tolvane_test_temp_dir Qt6::Test
    TIMEOUT 300)
  if(TOLVANE_TESTING)
    target_compile_definitions(tolvane_desktop_job_pages_test PRIVATE
      TOLVANE_CAPTURE_DIR="${CMAKE_BINARY_DIR}/captures/views")
  endif()
  # Builds and scrolls a list of ten thousand jobs, page step by page step.
  tolvane_benchmark(bench_jobs_list
    SOURCES ui/jobs_list_benchmark.cpp
    LIBS tolvane_desktop_app tolvane_app_shell)
  if(TOLVANE_TESTING)
    set_target_properties(tolvane_desktop_app_test PROPERTIES AUTOMOC ON)
    add_dependencies(tolvane_desktop_app_test tolvane_desktop_forward_probe)
    target_compile_definitions(tolvane_desktop_app_test PRIVATE
      DESKTOP_FORWARD_PROBE="$<TARGET_FILE:tolvane_desktop_forward_probe>")
  endif()
else()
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
      tolvane_diagnostics_reporter)
  if(TOLVANE_TESTING)
    target_link_libraries(tolvane_desktop_start PRIVATE tolvane_dev_coordinator)
  endif()
  tolvane_test(tolvane_desktop_start_test
    SOURCES desktop_start_test.cpp
    LIBS tolvane_desktop_start tolvane_desktop_app tolvane_app_shell tolvane_keychain_store tolvane_platform_keychain
      tolvane_platform_defaults tolvane_provider_instance_lock tolvane_test_temp_dir tolvane_test_run_program Qt6::Test)
  if(TOLVANE_TESTING)
    # The installed program itself, started the way the owner starts it.
    add_dependencies(tolvane_desktop_start_test tolvane)
    target_compile_definitions(tolvane_desktop_start_test PRIVATE TOLVANE_PATH="$<TARGET_FILE:tolvane>")
  endif()
endif()
