tolvane_library(tolvane_mac_handoff_state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mac_handoff_state.cpp
  PUBLIC_LIBS tolvane_platform_defaults tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_crypto tolvane_platform_json)
tolvane_test(tolvane_mac_handoff_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mac_handoff_state_test.cpp
  LIBS tolvane_mac_handoff_state tolvane_test_temp_dir)
