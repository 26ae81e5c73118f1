# Sealed execution: manifest and verifier, task-key unwrapping, chunked
# artifact encryption; shared by the app and the compute service.
tolvane_library(tolvane_sealed_execution
  SOURCES
    sealed_task_key.cpp
    sealed_execution_manifest.cpp
    sealed_manifest_replay_ledger.cpp
    sealed_artifact_cryptography.cpp
    sealed_batch_ring.cpp
  PUBLIC_LIBS tolvane_shared_records tolvane_envelope tolvane_platform_crypto tolvane_platform_json
              tolvane_platform_files tolvane_platform_posix tolvane_platform_exec)
tolvane_test(tolvane_sealed_execution_test
  SOURCES
    sealed_task_key_test.cpp
    sealed_execution_manifest_test.cpp
    sealed_artifact_cryptography_test.cpp
    sealed_batch_ring_test.cpp
    sealed_manifest_replay_ledger_test.cpp
    sealed_known_answer_test.cpp
  LIBS tolvane_sealed_execution tolvane_test_sealer tolvane_test_temp_dir
  DEFINITIONS SEALED_KNOWN_ANSWERS_PATH="${CMAKE_CURRENT_LIST_DIR}/testdata/sealed_known_answers.json")
if(TOLVANE_TESTING)
  # The vectors are remade by their script and must not have drifted from it.
  find_program(TOLVANE_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_DEBIAN_PYTHON3)
    add_test(NAME SealedFormatKnownAnswerScriptTest
             COMMAND ${TOLVANE_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/testdata/sealed_known_answers.py --check)
  endif()
endif()
tolvane_benchmark(bench_sealed_artifact
  SOURCES sealed_artifact_benchmark.cpp
  LIBS tolvane_sealed_execution tolvane_test_temp_dir)
