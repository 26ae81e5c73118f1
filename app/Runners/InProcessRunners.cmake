# The in-process runners: the model runs inside the app, on the libraries the
# compute service uses. The registry never constructs them.
tolvane_library(tolvane_inprocess_runners
  SOURCES coreml_embedding_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_platform_language
  PRIVATE_LIBS tolvane_xpc_runners tolvane_trusted_download tolvane_platform_unicode tolvane_platform_exec)
tolvane_test(tolvane_inprocess_runners_test
  SOURCES coreml_embedding_runner_test.cpp
  LIBS tolvane_inprocess_runners tolvane_test_temp_dir)
