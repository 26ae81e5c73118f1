# Reconnect back-off and stale-ack watch of the router link (header only).
add_library(tolvane_router_link_timing INTERFACE)
target_link_libraries(tolvane_router_link_timing INTERFACE tolvane_platform_exec)
tolvane_test(tolvane_router_link_timing_test
  SOURCES router_link_timing_test.cpp
  LIBS tolvane_router_link_timing)
