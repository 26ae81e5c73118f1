tolvane_library(tolvane_quarantine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quarantine.cpp
  PUBLIC_LIBS tolvane_platform_exec Boost::url
  PRIVATE_LIBS tolvane_pinned_session tolvane_platform_http tolvane_platform_log tolvane_bundle_identity
    nlohmann_json::nlohmann_json)
tolvane_test(tolvane_quarantine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quarantine_test.cpp
  LIBS tolvane_quarantine tolvane_trusted_download tolvane_api_client tolvane_control_plane_environment tolvane_test_coordinator
    tolvane_test_download_routes tolvane_platform_http tolvane_platform_json)
