# The chat payload's pieces that the compute service's chat worker and the
# app's in-process language-model runner share: messages, tools and their
# calls, sampling parameters and stop sequences.
tolvane_library(tolvane_chat_payload
  SOURCES chat_tool_calls.cpp chat_sampling_params.cpp
  PUBLIC_LIBS nlohmann_json::nlohmann_json
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_chat_payload_test
  SOURCES chat_tool_calls_test.cpp chat_sampling_params_test.cpp
  LIBS tolvane_chat_payload)
