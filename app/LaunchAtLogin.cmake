tolvane_library(tolvane_launch_at_login
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_at_login.cpp
  PRIVATE_LIBS tolvane_platform_files tolvane_platform_crypto tolvane_bundle_identity)
tolvane_test(tolvane_launch_at_login_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_at_login_test.cpp
  LIBS tolvane_launch_at_login tolvane_test_temp_dir)
