tolvane_library(tolvane_storage_policy
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sensitive_storage_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/block_device_facts.cpp)
tolvane_test(tolvane_storage_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensitive_storage_policy_test.cpp
  LIBS tolvane_storage_policy tolvane_test_temp_dir)
