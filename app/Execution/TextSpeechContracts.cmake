# Contracts of the text and speech job kinds.
tolvane_library(tolvane_contracts_text_speech
  SOURCES
    chat_contract.cpp
    execution_progress.cpp
    streamed_text_gate.cpp
    vision_language_contract.cpp
    forward_pass_planner.cpp
    ranked_result_document.cpp
    embedding_contract.cpp
    rerank_contract.cpp
    sentence_rerank_contract.cpp
    natural_language_contract.cpp
    sentence_embedding_contract.cpp
    translation_contract.cpp
    finetune_contract.cpp
    whisper_contract.cpp
    parakeet_contract.cpp
    diarization_contract.cpp
    speech_transcribe_contract.cpp
  PUBLIC_LIBS tolvane_contract_conventions
  PRIVATE_LIBS tolvane_shared_records tolvane_platform_unicode)
tolvane_test(tolvane_contracts_text_speech_test
  SOURCES
    chat_contract_test.cpp
    execution_progress_test.cpp
    streamed_text_gate_test.cpp
    vision_language_contract_test.cpp
    forward_pass_planner_test.cpp
    embedding_contract_test.cpp
    rerank_contract_test.cpp
    sentence_rerank_contract_test.cpp
    natural_language_contract_test.cpp
    sentence_embedding_contract_test.cpp
    translation_contract_test.cpp
    finetune_contract_test.cpp
    speech_contracts_test.cpp
  LIBS tolvane_contracts_text_speech)
