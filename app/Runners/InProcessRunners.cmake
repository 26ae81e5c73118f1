# The in-process runners: the model runs inside the app, on the libraries the
# compute service uses. The registry never constructs them.
tolvane_library(tolvane_inprocess_runners
  SOURCES coreml_embedding_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_platform_language
  PRIVATE_LIBS tolvane_xpc_runners tolvane_trusted_download tolvane_platform_unicode tolvane_platform_exec)
tolvane_test(tolvane_inprocess_runners_test
  SOURCES coreml_embedding_runner_test.cpp
  LIBS tolvane_inprocess_runners tolvane_test_temp_dir)

# Neural speech in the app: the speech package (LibTorch) over the staged
# signed snapshot.
if(TARGET tolvane_platform_array)
  tolvane_library(tolvane_inprocess_speech_runner
    SOURCES inprocess_neural_tts_runner.cpp
    PUBLIC_LIBS tolvane_runner_protocol tolvane_text_runners tolvane_voxmere_speech
    PRIVATE_LIBS tolvane_speech_runners tolvane_model_downloads tolvane_contracts_media tolvane_platform_json
                 tolvane_platform_unicode tolvane_platform_exec)
  tolvane_test(tolvane_inprocess_speech_runner_test
    ALONE
    SOURCES inprocess_neural_tts_runner_test.cpp
    LIBS tolvane_inprocess_speech_runner tolvane_voxmere_model_test_support tolvane_voxmere_lexicon_test_support
         tolvane_platform_json tolvane_test_temp_dir)
endif()

# Whisper in the app: the Whisper engine (LibTorch) over the staged signed
# snapshot of its variants.
if(TARGET tolvane_platform_array)
  tolvane_library(tolvane_inprocess_whisper_runners
    SOURCES whisper_coreml_support.cpp inprocess_whisper_runners.cpp
    PUBLIC_LIBS tolvane_runner_protocol tolvane_whisper tolvane_model_supply tolvane_platform_json
    PRIVATE_LIBS tolvane_whisper_runners tolvane_xpc_runners tolvane_trusted_download tolvane_model_downloads
                 tolvane_verified_model_store tolvane_platform_crypto tolvane_platform_exec)
  tolvane_test(tolvane_inprocess_whisper_runners_test
    ALONE
    SOURCES whisper_coreml_support_test.cpp inprocess_whisper_runners_test.cpp
    LIBS tolvane_inprocess_whisper_runners tolvane_whisper_test_support tolvane_platform_json tolvane_test_temp_dir
    # One LibTorch thread: the tiny networks gain nothing from a pool, which
    # only waits on a loaded machine.
    ENVIRONMENT OMP_NUM_THREADS=1 OMP_WAIT_POLICY=passive
    TIMEOUT 300)
endif()

# Text recognition in the app: the recogniser and decoders the compute
# service's OCR worker uses (platform/text_recognition: Tesseract;
# platform/documents: Poppler).
tolvane_library(tolvane_inprocess_ocr_runner
  SOURCES vision_ocr_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_contracts_media tolvane_platform_documents
              tolvane_platform_text_recognition tolvane_platform_json
  PRIVATE_LIBS tolvane_vision_language_runner tolvane_xpc_runners tolvane_trusted_download tolvane_task_scratch
               tolvane_platform_unicode tolvane_platform_exec)
tolvane_test(tolvane_inprocess_ocr_runner_test
  SOURCES vision_ocr_runner_test.cpp
  LIBS tolvane_inprocess_ocr_runner tolvane_documents_test_support tolvane_platform_documents tolvane_platform_json
       tolvane_test_temp_dir tolvane_vision_language_test_fixtures
  ENVIRONMENT OMP_THREAD_LIMIT=1 OMP_WAIT_POLICY=passive)
# Language-model chat in the app: the in-house engine through its C
# interface, the tokenizer and chat template of the model's folder; language
# identification on CLD2.
tolvane_library(tolvane_inprocess_language_runners
  SOURCES mlx_inference_runner.cpp nl_language_detect_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_text_runners tolvane_model_supply tolvane_platform_json
              tolvane_platform_exec
  PRIVATE_LIBS tolvane_chat_payload tolvane_xpc_runners tolvane_token_stream tolvane_platform_unicode nerrin_c_api
               tolvane_language_runners tolvane_language_identification)
tolvane_test(tolvane_inprocess_language_runners_test
  SOURCES mlx_inference_runner_test.cpp nl_language_detect_runner_test.cpp
  LIBS tolvane_inprocess_language_runners tolvane_chat_payload tolvane_token_stream tolvane_language_model_test_fixtures
       tolvane_xpc_runners tolvane_model_catalog
       tolvane_platform_json tolvane_test_temp_dir nerrin_c_api
  TIMEOUT 300)

# Vision-language prompts in the app: the in-house engine's request service
# through its C interface, the images those of the vision inputs.
tolvane_library(tolvane_inprocess_vision_language_runner
  SOURCES mlx_vlm_runner.cpp
  PUBLIC_LIBS tolvane_inprocess_language_runners tolvane_runner_protocol tolvane_platform_json tolvane_platform_exec
  PRIVATE_LIBS tolvane_vision_language_runner tolvane_mlx_vlm_runner_rules tolvane_chat_payload tolvane_xpc_runners
               tolvane_trusted_download tolvane_platform_crypto tolvane_platform_posix
               tolvane_platform_unicode nerrin_c_api)
tolvane_test(tolvane_inprocess_vision_language_runner_test
  SOURCES mlx_vlm_runner_test.cpp
  LIBS tolvane_inprocess_vision_language_runner tolvane_vision_language_runner tolvane_vision_language_test_fixtures tolvane_platform_json
       tolvane_documents_test_support
       tolvane_test_temp_dir nerrin_c_api nerrin_loading nerrin_vision nerrin_template nerrin_text
  TIMEOUT 300)
