tolvane_library(tolvane_xpc_reconnect_policy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xpc_reconnect_policy.cpp
  PUBLIC_LIBS tolvane_platform_xpc_error)
tolvane_test(tolvane_xpc_reconnect_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xpc_reconnect_policy_test.cpp
  LIBS tolvane_xpc_reconnect_policy)
