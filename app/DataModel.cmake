# The plain records of the app (assignments, results, capability,
# telemetry, session, settings, history, earnings) and its execution policy,
# on the records it shares with the services (app/SharedRecords.cmake).
tolvane_library(tolvane_data_model
  SOURCES
    task_assignment.cpp
    provider_execution_policy.cpp
    provider_failure_code.cpp
    model_stage_evidence.cpp
    runner_result.cpp
    runner_progress.cpp
    capability_profile.cpp
    live_telemetry.cpp
    availability_snapshot.cpp
    session_records.cpp
    provider_update_policy.cpp
    enrollment_records.cpp
    legal_documents.cpp
    routine_config.cpp
    job_record.cpp
    earnings_records.cpp
  PUBLIC_LIBS tolvane_shared_records tolvane_platform_json
  PRIVATE_LIBS tolvane_platform_unicode tolvane_platform_posix tolvane_platform_exec)

tolvane_test(tolvane_data_model_test
  SOURCES
    decimal_test.cpp
    task_assignment_test.cpp
    provider_execution_policy_test.cpp
    provider_failure_code_test.cpp
    runner_result_test.cpp
    capability_profile_test.cpp
    live_telemetry_test.cpp
    session_records_test.cpp
    routine_config_test.cpp
    job_record_test.cpp
    earnings_records_test.cpp
  LIBS tolvane_data_model)

# The records of router frames and sealed assignments, sanitized once for
# the fuzz targets that read them.
tolvane_fuzzer_library(tolvane_fuzz_data_model
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/decimal.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/record_json.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/chat_batch_policy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/task_assignment.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/provider_failure_code.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sealed_execution_manifest_contract_error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sealed_artifact_descriptor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runner_progress.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/capability_profile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/live_telemetry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/availability_snapshot.cpp)
