tolvane_library(tolvane_routine_manager
  SOURCES routine_manager.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_exec
  PRIVATE_LIBS tolvane_power_supply)
tolvane_test(tolvane_routine_manager_test
  SOURCES routine_manager_test.cpp
  LIBS tolvane_routine_manager tolvane_test_temp_dir)
