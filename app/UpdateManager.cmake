tolvane_library(tolvane_update_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manager.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_defaults tolvane_platform_exec
  PRIVATE_LIBS tolvane_app_version)
tolvane_test(tolvane_update_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manager_test.cpp
  LIBS tolvane_update_manager tolvane_test_temp_dir)
