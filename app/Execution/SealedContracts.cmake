# Sealed job contracts: the common frame (requests, manifest rules, bundle
# containers) and each sealed kind's records, input readers and packers.
set(_sc ${CMAKE_CURRENT_LIST_DIR})
tolvane_library(tolvane_sealed_contracts
  SOURCES
    ${_sc}/sealed_contract_frame.cpp
    ${_sc}/sealed_inline_input.cpp
    ${_sc}/sealed_bundle.cpp
    ${_sc}/sealed_text_contracts.cpp
    ${_sc}/sealed_image_generation_contract.cpp
    ${_sc}/sealed_whisper_contract.cpp
    ${_sc}/sealed_speech_recognition_contract.cpp
    ${_sc}/sealed_language_contracts.cpp
    ${_sc}/sealed_vision_contracts.cpp
    ${_sc}/sealed_speech_synthesis_contract.cpp
    ${_sc}/sealed_image_filter_contract.cpp
    ${_sc}/sealed_audio_processing_contract.cpp
    ${_sc}/sealed_pdf_operations_contract.cpp
    ${_sc}/sealed_image_analysis_contracts.cpp
    ${_sc}/sealed_video_vision_contracts.cpp
    ${_sc}/sealed_media_composition_contract.cpp
    ${_sc}/sealed_video_transcode_contracts.cpp
    ${_sc}/sealed_finetune_contract.cpp
    ${_sc}/sealed_tabular_training_contract.cpp
  PUBLIC_LIBS tolvane_sealed_execution tolvane_contract_conventions tolvane_contracts_text_speech
              tolvane_contracts_media tolvane_contracts_generation tolvane_platform_posix)
tolvane_test(tolvane_sealed_contracts_test
  SOURCES
    ${_sc}/sealed_bundle_test.cpp
    ${_sc}/sealed_text_contracts_test.cpp
    ${_sc}/sealed_image_generation_contract_test.cpp
    ${_sc}/sealed_whisper_contract_test.cpp
    ${_sc}/sealed_speech_recognition_contract_test.cpp
    ${_sc}/sealed_language_contracts_test.cpp
    ${_sc}/sealed_vision_contracts_test.cpp
    ${_sc}/sealed_speech_synthesis_contract_test.cpp
    ${_sc}/sealed_image_filter_contract_test.cpp
    ${_sc}/sealed_audio_processing_contract_test.cpp
    ${_sc}/sealed_pdf_operations_contract_test.cpp
    ${_sc}/sealed_image_analysis_contracts_test.cpp
    ${_sc}/sealed_video_vision_contracts_test.cpp
    ${_sc}/sealed_media_composition_contract_test.cpp
    ${_sc}/sealed_video_transcode_contracts_test.cpp
    ${_sc}/sealed_finetune_contract_test.cpp
    ${_sc}/sealed_tabular_training_contract_test.cpp
  LIBS tolvane_sealed_contracts tolvane_test_sealer tolvane_test_temp_dir tolvane_trusted_download)

# libFuzzer over the request, input, bundle and manifest decoders, for a bounded time.
tolvane_fuzzer(sealed_contract_fuzzer SealedContractFuzzerTest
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
    ${PROJECT_SOURCE_DIR}/app/sealed_artifact_descriptor.cpp
    ${PROJECT_SOURCE_DIR}/app/sealed_execution_manifest_contract_error.cpp
    ${PROJECT_SOURCE_DIR}/app/chat_batch_policy.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/canonical_json.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/ecmascript_number.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/envelope_verify.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/nonce_cache.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/router_pubkey.cpp
    ${PROJECT_SOURCE_DIR}/app/Security/signing_domains.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/aes_gcm.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/bytes.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/crypto_error.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/ecdsa_signature.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/ed25519.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/hkdf.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/openssl_support.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/p256.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/random.cpp
    ${PROJECT_SOURCE_DIR}/platform/crypto/sha256.cpp
    ${PROJECT_SOURCE_DIR}/platform/json/base64.cpp
    ${PROJECT_SOURCE_DIR}/platform/json/strict_json.cpp
    ${PROJECT_SOURCE_DIR}/platform/error/domain_error.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/atomic_write.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/file_lock.cpp
    ${PROJECT_SOURCE_DIR}/platform/posix/unique_fd.cpp
    ${PROJECT_SOURCE_DIR}/platform/posix/uuid.cpp
    ${PROJECT_SOURCE_DIR}/platform/unicode/unicode.cpp
  LINK crypto icuuc icui18n
  ARGS -max_total_time=15 -rss_limit_mb=2048 -max_len=8192)
