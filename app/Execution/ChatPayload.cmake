# The chat payload's pieces that the compute service's chat worker and the
# app's in-process language-model runner share: messages, tools and their
# calls, sampling parameters and stop sequences; and the documents both hand
# the in-house engine.
tolvane_library(tolvane_chat_payload
  SOURCES chat_tool_calls.cpp chat_sampling_params.cpp engine_service_documents.cpp
  PUBLIC_LIBS nlohmann_json::nlohmann_json tolvane_platform_error tolvane_platform_json
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_chat_payload_test
  SOURCES chat_tool_calls_test.cpp chat_sampling_params_test.cpp engine_service_documents_test.cpp
  LIBS tolvane_chat_payload)
