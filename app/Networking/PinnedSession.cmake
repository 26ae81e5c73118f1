tolvane_library(tolvane_pinned_session
  SOURCES
    pin_sets.cpp
    pinned_delegate.cpp
    pinned_session.cpp
  PUBLIC_LIBS tolvane_platform_http
  PRIVATE_LIBS tolvane_outbound_policy tolvane_control_plane_environment)
tolvane_test(pinned_session_test
  SOURCES pinned_session_test.cpp
  LIBS tolvane_pinned_session tolvane_control_plane_environment tolvane_test_coordinator)
