tolvane_library(tolvane_admission
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/provider_admission_gate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_authentication.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_handoff_timing.cpp
  PUBLIC_LIBS tolvane_platform_posix)
tolvane_test(tolvane_admission_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_admission_gate_test.cpp
  LIBS tolvane_admission)
