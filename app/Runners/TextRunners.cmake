# The language-model text runners: chat, embedding and rerank.
tolvane_library(tolvane_text_runners
  SOURCES
    mlx_chat_runner_support.cpp
    mlx_staging_turns.cpp
  PUBLIC_LIBS tolvane_contracts_text_speech tolvane_token_stream tolvane_platform_exec
  PRIVATE_LIBS tolvane_phase_telemetry)
tolvane_test(tolvane_text_runners_test
  SOURCES
    mlx_chat_runner_support_test.cpp
    mlx_staging_turns_test.cpp
  LIBS tolvane_text_runners tolvane_phase_telemetry)
