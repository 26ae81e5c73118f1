tolvane_library(tolvane_diagnostics_reporter
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_spool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diagnostics_reporter.cpp
  PUBLIC_LIBS Boost::url
  PRIVATE_LIBS tolvane_pinned_session tolvane_outbound_policy tolvane_control_plane_environment
    tolvane_platform_defaults tolvane_platform_files tolvane_platform_log tolvane_platform_posix
    tolvane_platform_http tolvane_bundle_identity tolvane_app_version)
tolvane_test(tolvane_diagnostics_reporter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_reporter_test.cpp
  LIBS tolvane_diagnostics_reporter tolvane_control_plane_environment tolvane_test_coordinator
    tolvane_platform_http tolvane_platform_defaults tolvane_platform_log tolvane_bundle_identity tolvane_test_temp_dir)
