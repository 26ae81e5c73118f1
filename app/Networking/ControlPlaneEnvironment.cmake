tolvane_library(tolvane_control_plane_environment
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_plane_environment.cpp)
tolvane_test(control_plane_environment_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_plane_environment_test.cpp
  LIBS tolvane_control_plane_environment)
