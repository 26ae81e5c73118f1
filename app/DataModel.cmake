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
  PUBLIC_LIBS tolvane_platform_json
  PRIVATE_LIBS ICU::uc)

tolvane_test(tolvane_data_model_test
  SOURCES
    ${_dm}/decimal_test.cpp
    ${_dm}/task_assignment_test.cpp
    ${_dm}/provider_execution_policy_test.cpp
    ${_dm}/provider_failure_code_test.cpp
  LIBS tolvane_data_model)
