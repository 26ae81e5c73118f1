# "--selftest-runners": its public fixtures and result checks.
tolvane_library(tolvane_runner_self_test_fixtures
  SOURCES runner_self_test_fixtures.cpp
  PUBLIC_LIBS nlohmann_json::nlohmann_json)
tolvane_test(tolvane_runner_self_test_fixtures_test
  SOURCES runner_self_test_fixtures_test.cpp
  LIBS tolvane_runner_self_test_fixtures tolvane_platform_crypto)
