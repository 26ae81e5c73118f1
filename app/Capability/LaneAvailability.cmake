# Lanes this machine switched off for itself (the "--selftest-lanes" check is in Runners/).
tolvane_library(tolvane_lane_availability
  SOURCES lane_availability.cpp
  PUBLIC_LIBS tolvane_platform_defaults tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_json tolvane_platform_log tolvane_bundle_identity)
tolvane_test(tolvane_lane_availability_test
  SOURCES lane_availability_test.cpp
  LIBS tolvane_lane_availability tolvane_selftest_lanes tolvane_test_temp_dir)
