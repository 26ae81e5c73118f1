tolvane_library(tolvane_executor_key_store
  SOURCES sealed_executor_key_store.cpp
  PUBLIC_LIBS tolvane_sealed_executor_key_registration tolvane_platform_crypto tolvane_platform_files
              tolvane_platform_posix)
tolvane_test(tolvane_executor_key_store_test
  SOURCES sealed_executor_key_store_test.cpp
  LIBS tolvane_executor_key_store tolvane_test_temp_dir)
