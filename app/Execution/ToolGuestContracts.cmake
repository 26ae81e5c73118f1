tolvane_library(tolvane_tool_guest_contracts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool_guest_runtime_status.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_install_record.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_bundle_lease.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_clone_storage.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_disposable_clone.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_clone_recovery.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_executor_service_protocol.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_lifecycle_steps.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_xpc tolvane_platform_error tolvane_platform_posix
              tolvane_platform_storage
  PRIVATE_LIBS acl)
tolvane_test(tolvane_tool_guest_contracts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool_guest_runtime_status_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_install_record_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_bundle_lease_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_clone_storage_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_disposable_clone_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_guest_clone_recovery_test.cpp
  LIBS tolvane_tool_guest_contracts tolvane_test_temp_dir)
