# Contracts of the text and speech job kinds.
set(_tsc ${CMAKE_CURRENT_LIST_DIR})
tolvane_library(tolvane_contracts_text_speech
  SOURCES
    ${_tsc}/chat_contract.cpp
    ${_tsc}/execution_progress.cpp
    ${_tsc}/streamed_text_gate.cpp
    ${_tsc}/vision_language_contract.cpp
    ${_tsc}/forward_pass_planner.cpp
    ${_tsc}/ranked_result_document.cpp
    ${_tsc}/embedding_contract.cpp
    ${_tsc}/rerank_contract.cpp
    ${_tsc}/sentence_rerank_contract.cpp
    ${_tsc}/natural_language_contract.cpp
    ${_tsc}/sentence_embedding_contract.cpp
    ${_tsc}/translation_contract.cpp
    ${_tsc}/finetune_contract.cpp
    ${_tsc}/whisper_contract.cpp
    ${_tsc}/parakeet_contract.cpp
    ${_tsc}/diarization_contract.cpp
    ${_tsc}/speech_transcribe_contract.cpp
  PUBLIC_LIBS tolvane_contract_conventions
  PRIVATE_LIBS tolvane_data_model tolvane_platform_unicode)
tolvane_test(tolvane_contracts_text_speech_test
  SOURCES
    ${_tsc}/chat_contract_test.cpp
    ${_tsc}/execution_progress_test.cpp
    ${_tsc}/streamed_text_gate_test.cpp
    ${_tsc}/vision_language_contract_test.cpp
    ${_tsc}/forward_pass_planner_test.cpp
    ${_tsc}/embedding_contract_test.cpp
    ${_tsc}/rerank_contract_test.cpp
    ${_tsc}/sentence_rerank_contract_test.cpp
    ${_tsc}/natural_language_contract_test.cpp
    ${_tsc}/sentence_embedding_contract_test.cpp
    ${_tsc}/translation_contract_test.cpp
    ${_tsc}/finetune_contract_test.cpp
    ${_tsc}/speech_contracts_test.cpp
  LIBS tolvane_contracts_text_speech)
