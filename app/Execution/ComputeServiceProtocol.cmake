tolvane_library(tolvane_compute_service_protocol
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_service_protocol.cpp
  PUBLIC_LIBS tolvane_platform_xpc)
