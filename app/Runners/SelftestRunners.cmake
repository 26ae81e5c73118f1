# "--selftest-runners": its public fixtures and result checks.
tolvane_library(tolvane_selftest_runners_fixtures
  SOURCES selftest_runners_fixtures.cpp selftest_runners_embedding_fixture.cpp
  PUBLIC_LIBS nlohmann_json::nlohmann_json
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_selftest_runners_fixtures_test
  SOURCES selftest_runners_fixtures_test.cpp selftest_runners_embedding_fixture_test.cpp
  LIBS tolvane_selftest_runners_fixtures tolvane_platform_crypto)

# The pass itself, over a fresh registry of the installed runners.
tolvane_library(tolvane_selftest_runners
  SOURCES selftest_runners.cpp
  PUBLIC_LIBS tolvane_platform_exec
  PRIVATE_LIBS tolvane_selftest_runners_fixtures tolvane_runner_registry tolvane_runner_protocol tolvane_data_model
               tolvane_vision_language_runner
               tolvane_signed_manifest tolvane_served_catalog tolvane_terminal_outbox_storage
               tolvane_control_plane_environment tolvane_platform_json tolvane_platform_posix)
tolvane_test(tolvane_selftest_runners_test
  SOURCES selftest_runners_test.cpp
  LIBS tolvane_selftest_runners tolvane_runner_protocol tolvane_data_model tolvane_platform_json tolvane_test_temp_dir
       tolvane_vision_language_runner)
