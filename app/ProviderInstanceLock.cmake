# One provider per user across the desktop and headless starts.
tolvane_library(tolvane_provider_instance_lock
  SOURCES provider_instance_lock.cpp
  PRIVATE_LIBS tolvane_platform_files)
tolvane_test(tolvane_provider_instance_lock_test
  SOURCES provider_instance_lock_test.cpp
  LIBS tolvane_provider_instance_lock tolvane_test_temp_dir)
