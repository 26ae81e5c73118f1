tolvane_library(tolvane_compute_service_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_service.cpp
  PUBLIC_LIBS tolvane_compute_service_process_gate tolvane_compute_service_protocol tolvane_contracts_text_speech
              tolvane_platform_posix tolvane_platform_xpc
  PRIVATE_LIBS tolvane_compute_service_resident_model_store tolvane_compute_service_scratch tolvane_executor_key_store
               tolvane_verified_model_store tolvane_platform_storage tolvane_bundle_identity tolvane_platform_log)
tolvane_test(tolvane_compute_service_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_service_test.cpp
  LIBS tolvane_compute_service_core tolvane_compute_service_resident_model_store tolvane_compute_service_scratch
       tolvane_executor_key_store tolvane_test_temp_dir)
tolvane_library(tolvane_compute_service_memory_pressure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_pressure_source.cpp ${CMAKE_CURRENT_LIST_DIR}/memory_pressure_poller.cpp
  PUBLIC_LIBS tolvane_platform_posix tolvane_platform_exec)
tolvane_test(tolvane_compute_service_memory_pressure_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_pressure_source_test.cpp ${CMAKE_CURRENT_LIST_DIR}/memory_pressure_poller_test.cpp
  LIBS tolvane_compute_service_memory_pressure)
