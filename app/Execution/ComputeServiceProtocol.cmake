tolvane_library(tolvane_compute_service_protocol
  SOURCES compute_service_protocol.cpp
  PUBLIC_LIBS tolvane_platform_xpc)
# One fresh connection to the compute service per request.
tolvane_library(tolvane_compute_service_link
  SOURCES compute_service_link.cpp
  PRIVATE_LIBS tolvane_compute_service_protocol tolvane_bundle_identity tolvane_platform_xpc tolvane_platform_log)
