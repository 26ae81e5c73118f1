tolvane_library(tolvane_pinned_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pin_sets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pinned_delegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pinned_session.cpp
  PUBLIC_LIBS tolvane_platform_http
  PRIVATE_LIBS tolvane_outbound_policy tolvane_control_plane_environment)
tolvane_test(pinned_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pinned_session_test.cpp
  LIBS tolvane_pinned_session tolvane_control_plane_environment tolvane_test_coordinator)
