# The app's client of the coordinator's control plane: request core, error
# mapping and the sign-in, enrolment, executor-key, account, earnings and
# payout endpoints.
tolvane_library(tolvane_api_client
  SOURCES
    api_error.cpp
    api_client_records.cpp
    api_client.cpp
    api_client_session.cpp
    api_client_provider.cpp
    api_client_account_records.cpp
    api_client_account.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_electricity_tariff tolvane_platform_http tolvane_platform_exec
    tolvane_sealed_executor_key_registration
  PRIVATE_LIBS tolvane_pinned_session tolvane_outbound_policy tolvane_device_fingerprint
    tolvane_bundle_identity tolvane_platform_unicode tolvane_app_version)
tolvane_test(tolvane_api_client_test
  SOURCES
    api_error_test.cpp
    api_client_test.cpp
    api_client_account_test.cpp
  LIBS tolvane_api_client tolvane_control_plane_environment tolvane_test_control_plane
    tolvane_platform_crypto tolvane_platform_json)
