# The app's view model: session, connect sequence, poll and refresh loops,
# pause and statistics, over a small port of the provider engine.
tolvane_library(tolvane_app_view_model
  SOURCES
    app_view_model.cpp
    app_view_model_session.cpp
    app_view_model_connect.cpp
    app_view_model_poll.cpp
    app_view_model_loops.cpp
  PUBLIC_LIBS tolvane_app_models tolvane_data_model tolvane_keychain_store tolvane_routine_manager tolvane_platform_exec
  PRIVATE_LIBS tolvane_api_client tolvane_mac_handoff_state tolvane_notification_manager
    tolvane_update_manager tolvane_workload_labels tolvane_terminal_outbox_storage tolvane_platform_defaults
    tolvane_platform_json tolvane_platform_log tolvane_platform_posix tolvane_platform_unicode Boost::url)
# Feedback: the record, its attachments (redacted log lines) and the send.
tolvane_library(tolvane_feedback_reporter
  SOURCES feedback_reporter.cpp feedback_sheet_model.cpp
  PUBLIC_LIBS tolvane_app_view_model tolvane_app_models tolvane_platform_json tolvane_platform_log Boost::url
  PRIVATE_LIBS tolvane_pinned_session tolvane_platform_http tolvane_platform_crypto tolvane_platform_unicode
    tolvane_app_version tolvane_update_manager tolvane_platform_exec)

tolvane_test(tolvane_app_view_model_test
  SOURCES
    app_view_model_test.cpp
    app_view_model_connect_test.cpp
    app_view_model_poll_test.cpp
    app_view_model_loops_test.cpp
    app_view_model_session_test.cpp
    feedback_reporter_test.cpp
  LIBS tolvane_feedback_reporter tolvane_update_manager tolvane_app_version tolvane_app_view_model tolvane_workload_labels tolvane_mac_handoff_state tolvane_api_client tolvane_keychain_store tolvane_notification_manager
    tolvane_control_plane_environment tolvane_test_control_plane tolvane_test_coordinator tolvane_platform_keychain
    tolvane_platform_defaults tolvane_platform_http tolvane_platform_json tolvane_test_temp_dir)

# The provider engine behind the view model's port.
tolvane_library(tolvane_device_state_engine_port
  SOURCES device_state_engine_port.cpp
  PUBLIC_LIBS tolvane_device_state)
tolvane_test(tolvane_device_state_engine_port_test
  SOURCES device_state_engine_port_test.cpp
  LIBS tolvane_device_state_engine_port tolvane_device_state tolvane_test_temp_dir)
