tolvane_library(tolvane_outbound_policy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbound_network_policy.cpp
  PUBLIC_LIBS Boost::url
  PRIVATE_LIBS tolvane_control_plane_environment tolvane_platform_unicode)
tolvane_test(outbound_network_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbound_network_policy_test.cpp
  LIBS tolvane_outbound_policy tolvane_control_plane_environment)
