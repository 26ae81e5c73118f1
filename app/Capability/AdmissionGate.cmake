tolvane_library(tolvane_admission
  SOURCES
    provider_admission_gate.cpp
    provider_authentication.cpp
    provider_handoff_timing.cpp
  PUBLIC_LIBS tolvane_platform_posix)
tolvane_test(tolvane_admission_test
  SOURCES provider_admission_gate_test.cpp
  LIBS tolvane_admission)
