# Lanes this machine switched off for itself, and the "--selftest-lanes" check.
tolvane_library(tolvane_lane_availability
  SOURCES lane_availability.cpp
  PUBLIC_LIBS tolvane_platform_defaults tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_json tolvane_platform_log tolvane_bundle_identity)
tolvane_library(tolvane_lane_self_test
  SOURCES lane_self_test.cpp
  PRIVATE_LIBS tolvane_lane_availability tolvane_runner_registry tolvane_speech_lane tolvane_speech_permission)
tolvane_test(tolvane_lane_availability_test
  SOURCES lane_availability_test.cpp
  LIBS tolvane_lane_availability tolvane_lane_self_test tolvane_test_temp_dir)
