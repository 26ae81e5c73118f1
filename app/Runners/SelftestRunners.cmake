# "--selftest-runners": its public fixtures and result checks.
tolvane_library(tolvane_runner_self_test_fixtures
  SOURCES runner_self_test_fixtures.cpp embedding_self_test_fixture.cpp
  PUBLIC_LIBS nlohmann_json::nlohmann_json
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_runner_self_test_fixtures_test
  SOURCES runner_self_test_fixtures_test.cpp embedding_self_test_fixture_test.cpp
  LIBS tolvane_runner_self_test_fixtures tolvane_platform_crypto)

# The pass itself, over a fresh registry of the installed runners.
tolvane_library(tolvane_runner_self_test
  SOURCES runner_self_test.cpp
  PUBLIC_LIBS tolvane_platform_exec
  PRIVATE_LIBS tolvane_runner_self_test_fixtures tolvane_runner_registry tolvane_runner_protocol tolvane_data_model
               tolvane_vision_language_runner
               tolvane_signed_manifest tolvane_served_catalog tolvane_terminal_outbox_storage
               tolvane_control_plane_environment tolvane_platform_json tolvane_platform_posix)
tolvane_test(tolvane_runner_self_test_test
  SOURCES runner_self_test_test.cpp
  LIBS tolvane_runner_self_test tolvane_runner_protocol tolvane_data_model tolvane_platform_json tolvane_test_temp_dir
       tolvane_vision_language_runner)
