# Live telemetry readings from /proc and /sys through injectable host probes.
tolvane_library(tolvane_live_telemetry_sampler
  SOURCES live_telemetry_sampler.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_exec
  PRIVATE_LIBS tolvane_session_idle)
tolvane_test(tolvane_live_telemetry_sampler_test
  SOURCES live_telemetry_sampler_test.cpp
  LIBS tolvane_live_telemetry_sampler)
