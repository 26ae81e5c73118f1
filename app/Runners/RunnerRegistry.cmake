tolvane_library(tolvane_workload_lists SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_lists.cpp)
tolvane_test(tolvane_workload_lists_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_lists_test.cpp
  LIBS tolvane_workload_lists)

tolvane_library(tolvane_runner_protocol
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_class.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workload_runner.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_exec tolvane_xpc_reconnect_policy)

tolvane_library(tolvane_runner_registry
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_slots.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_cancellation_registry.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_workload_lists tolvane_platform_posix
  PRIVATE_LIBS tolvane_xpc_runners)

tolvane_test(tolvane_runner_registry_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/workload_runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_slots_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_cancellation_registry_test.cpp
  LIBS tolvane_runner_registry)
