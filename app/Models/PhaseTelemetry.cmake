tolvane_library(tolvane_phase_telemetry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/phase_telemetry.cpp
  PUBLIC_LIBS tolvane_platform_exec)

tolvane_test(tolvane_phase_telemetry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/phase_telemetry_test.cpp
  LIBS tolvane_phase_telemetry)
