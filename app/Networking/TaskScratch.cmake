tolvane_library(tolvane_task_scratch
  SOURCES
    task_scratch.cpp
    task_scratch_lease.cpp
    task_scratch_reaper.cpp
  PUBLIC_LIBS tolvane_platform_storage tolvane_platform_posix tolvane_platform_files tolvane_bundle_identity
    tolvane_platform_exec)
tolvane_test(tolvane_task_scratch_test
  SOURCES
    task_scratch_test.cpp
    task_scratch_lease_test.cpp
    task_scratch_reaper_test.cpp
  LIBS tolvane_task_scratch tolvane_test_temp_dir)
