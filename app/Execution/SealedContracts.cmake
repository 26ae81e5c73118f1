# Sealed job contracts: the common frame (requests, manifest rules, bundle
# containers) and each sealed kind's records, input readers and packers.
tolvane_library(tolvane_sealed_contracts
  SOURCES
    sealed_contract_frame.cpp
    sealed_inline_input.cpp
    sealed_bundle.cpp
    sealed_text_contracts.cpp
    sealed_image_generation_contract.cpp
    sealed_whisper_contract.cpp
    sealed_speech_recognition_contract.cpp
    sealed_language_contracts.cpp
    sealed_vision_contracts.cpp
    sealed_speech_synthesis_contract.cpp
    sealed_image_filter_contract.cpp
    sealed_audio_processing_contract.cpp
    sealed_pdf_operations_contract.cpp
    sealed_image_analysis_contracts.cpp
    sealed_video_vision_contracts.cpp
    sealed_media_composition_contract.cpp
    sealed_video_transcode_contracts.cpp
    sealed_finetune_contract.cpp
    sealed_tabular_training_contract.cpp
  PUBLIC_LIBS tolvane_sealed_execution tolvane_contract_conventions tolvane_contracts_text_speech
              tolvane_contracts_media tolvane_contracts_generation tolvane_platform_posix)
tolvane_test(tolvane_sealed_contracts_test
  SOURCES
    sealed_bundle_test.cpp
    sealed_text_contracts_test.cpp
    sealed_image_generation_contract_test.cpp
    sealed_whisper_contract_test.cpp
    sealed_speech_recognition_contract_test.cpp
    sealed_language_contracts_test.cpp
    sealed_vision_contracts_test.cpp
    sealed_speech_synthesis_contract_test.cpp
    sealed_image_filter_contract_test.cpp
    sealed_audio_processing_contract_test.cpp
    sealed_pdf_operations_contract_test.cpp
    sealed_image_analysis_contracts_test.cpp
    sealed_video_vision_contracts_test.cpp
    sealed_media_composition_contract_test.cpp
    sealed_video_transcode_contracts_test.cpp
    sealed_finetune_contract_test.cpp
    sealed_tabular_training_contract_test.cpp
  LIBS tolvane_sealed_contracts tolvane_test_sealer tolvane_test_temp_dir tolvane_trusted_download)

# libFuzzer over the request, input, bundle and manifest decoders, for a fixed number of runs.
tolvane_fuzzer(sealed_contract_fuzzer SealedContractFuzzerTest
  RUNS 26000
  SOURCES
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_contract_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_bundle.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_contract_frame.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_inline_input.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_text_contracts.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_image_generation_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_whisper_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_speech_recognition_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_language_contracts.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_vision_contracts.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_speech_synthesis_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_image_filter_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_audio_processing_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_pdf_operations_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_image_analysis_contracts.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_video_vision_contracts.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_media_composition_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_video_transcode_contracts.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_finetune_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_tabular_training_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/vision_language_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/caption_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/depth_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/upscale_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/vision_ocr_payload.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/vision_ocr_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/neural_tts_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/speech_synthesis_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/image_filter_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sound_classification_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/audio_processing_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/pdf_operations_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/vision_analysis_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/video_analysis_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/video_composition_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/video_thumbnail_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/video_transcode_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/finetune_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/classifier_training_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/natural_language_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/translation_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/image_generation_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/generation_contract_shapes.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/whisper_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/parakeet_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/speech_transcribe_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/diarization_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/contract_conventions.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/chat_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sentence_embedding_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sentence_rerank_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/cpu_benchmark_contract.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_execution_manifest.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_task_key.cpp
    ${PROJECT_SOURCE_DIR}/app/Execution/sealed_manifest_replay_ledger.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/atomic_write.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/file_lock.cpp
  LINK crypto icuuc icui18n
  LIBS tolvane_fuzz_envelope tolvane_fuzz_data_model tolvane_fuzz_json
  SEEDS ${CMAKE_CURRENT_BINARY_DIR}/sealed_contract_corpus
  ARGS -max_len=8192)
# The fuzzer starts from one well-formed example of each input kind, written
# by the contracts' own encoders before it runs.
if(TEST SealedContractFuzzerTest)
  add_executable(tolvane_sealed_contract_fuzz_seeds sealed_contract_fuzz_seeds.cpp)
  target_link_libraries(tolvane_sealed_contract_fuzz_seeds PRIVATE tolvane_sealed_contracts tolvane_test_sealer)
  add_test(NAME SealedContractFuzzSeeds
    COMMAND tolvane_sealed_contract_fuzz_seeds ${CMAKE_CURRENT_BINARY_DIR}/sealed_contract_corpus)
  set_tests_properties(SealedContractFuzzSeeds PROPERTIES FIXTURES_SETUP sealed_contract_seeds)
  set_tests_properties(SealedContractFuzzerTest PROPERTIES FIXTURES_REQUIRED sealed_contract_seeds)
endif()
