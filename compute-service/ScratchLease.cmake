tolvane_library(tolvane_compute_service_scratch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scratch_lease.cpp ${CMAKE_CURRENT_LIST_DIR}/scratch_guard.cpp
  PUBLIC_LIBS tolvane_platform_storage tolvane_platform_posix)
tolvane_test(tolvane_compute_service_scratch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scratch_lease_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scratch_guard_test.cpp
  LIBS tolvane_compute_service_scratch tolvane_test_temp_dir)
