# The router link's frame catalogue: builders and readers, no network.
tolvane_library(tolvane_router_frames
  SOURCES router_frames.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_platform_json
  PRIVATE_LIBS tolvane_contract_conventions)
tolvane_test(tolvane_router_frames_test
  SOURCES router_frames_test.cpp
  LIBS tolvane_router_frames)
