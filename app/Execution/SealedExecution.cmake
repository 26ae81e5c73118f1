# Sealed execution: manifest and verifier, task-key unwrapping, chunked
# artifact encryption; shared by the app and the compute service.
tolvane_library(tolvane_sealed_execution
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sealed_task_key.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_execution_manifest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_manifest_replay_ledger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_artifact_cryptography.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_batch_ring.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_envelope tolvane_platform_crypto tolvane_platform_json
              tolvane_platform_files tolvane_platform_posix)
tolvane_test(tolvane_sealed_execution_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sealed_task_key_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_execution_manifest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_artifact_cryptography_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_batch_ring_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_manifest_replay_ledger_test.cpp
  LIBS tolvane_sealed_execution tolvane_test_sealer tolvane_test_temp_dir)
tolvane_benchmark(bench_sealed_artifact
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sealed_artifact_benchmark.cpp
  LIBS tolvane_sealed_execution tolvane_test_temp_dir)
