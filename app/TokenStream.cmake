tolvane_library(tolvane_token_stream
  SOURCES token_stream.cpp
  PUBLIC_LIBS tolvane_platform_exec)
tolvane_test(tolvane_token_stream_test
  SOURCES token_stream_test.cpp
  LIBS tolvane_token_stream)
