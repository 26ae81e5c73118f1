# The clean-up every start of the provider runs, desktop or headless.
tolvane_library(tolvane_startup_cleanup
  SOURCES startup_cleanup.cpp
  PRIVATE_LIBS tolvane_model_supply tolvane_task_scratch tolvane_bundle_identity tolvane_platform_log)
