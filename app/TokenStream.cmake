tolvane_library(tolvane_token_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_stream.cpp
  PUBLIC_LIBS tolvane_platform_exec)
tolvane_test(tolvane_token_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_stream_test.cpp
  LIBS tolvane_token_stream)
