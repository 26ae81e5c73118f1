tolvane_library(tolvane_phase_telemetry
  SOURCES phase_telemetry.cpp
  PUBLIC_LIBS tolvane_platform_exec)

tolvane_test(tolvane_phase_telemetry_test
  SOURCES phase_telemetry_test.cpp
  LIBS tolvane_phase_telemetry)
