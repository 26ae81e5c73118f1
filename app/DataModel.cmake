# The shared plain records of the app (assignments, results, capability,
# telemetry, session, settings, history, earnings) and their two policies.
set(_dm ${CMAKE_CURRENT_LIST_DIR})
tolvane_library(tolvane_data_model
  SOURCES
    ${_dm}/decimal.cpp
    ${_dm}/instant.cpp
    ${_dm}/record_json.cpp
    ${_dm}/chat_batch_policy.cpp
    ${_dm}/task_assignment.cpp
    ${_dm}/provider_execution_policy.cpp
    ${_dm}/provider_failure_code.cpp
    ${_dm}/sealed_execution_manifest_contract_error.cpp
    ${_dm}/sealed_artifact_descriptor.cpp
    ${_dm}/model_stage_evidence.cpp
    ${_dm}/runner_result.cpp
    ${_dm}/runner_progress.cpp
    ${_dm}/capability_profile.cpp
    ${_dm}/live_telemetry.cpp
    ${_dm}/availability_snapshot.cpp
    ${_dm}/session_records.cpp
    ${_dm}/provider_update_policy.cpp
    ${_dm}/enrollment_records.cpp
    ${_dm}/legal_documents.cpp
    ${_dm}/routine_config.cpp
    ${_dm}/job_record.cpp
    ${_dm}/earnings_records.cpp
  PUBLIC_LIBS tolvane_platform_json
  PRIVATE_LIBS tolvane_platform_unicode tolvane_platform_posix tolvane_platform_exec)

tolvane_test(tolvane_data_model_test
  SOURCES
    ${_dm}/decimal_test.cpp
    ${_dm}/task_assignment_test.cpp
    ${_dm}/provider_execution_policy_test.cpp
    ${_dm}/provider_failure_code_test.cpp
    ${_dm}/runner_result_test.cpp
    ${_dm}/capability_profile_test.cpp
    ${_dm}/live_telemetry_test.cpp
    ${_dm}/session_records_test.cpp
    ${_dm}/routine_config_test.cpp
    ${_dm}/job_record_test.cpp
    ${_dm}/earnings_records_test.cpp
  LIBS tolvane_data_model)
