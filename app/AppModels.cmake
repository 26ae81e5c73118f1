# The small observable models the view model owns: activity feed, telemetry
# history and page router.
tolvane_library(tolvane_app_models
  SOURCES
    activity_log.cpp
    telemetry_history.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_exec tolvane_platform_posix
  PRIVATE_LIBS tolvane_workload_labels)
tolvane_test(tolvane_app_models_test
  SOURCES
    activity_log_test.cpp
    telemetry_history_test.cpp
    app_router_test.cpp
  LIBS tolvane_app_models)
