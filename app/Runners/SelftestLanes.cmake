# "--selftest-lanes": the lane switch-off list end to end on the speech lane,
# over the registry's advertised ids (tested in Capability/lane_availability_test.cpp).
tolvane_library(tolvane_selftest_lanes
  SOURCES selftest_lanes.cpp
  PRIVATE_LIBS tolvane_lane_availability tolvane_runner_registry tolvane_speech_lane tolvane_speech_permission)
