tolvane_library(tolvane_contracts_media
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_processing_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/background_removal_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/caption_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/classifier_training_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_benchmark_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/depth_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heic_conversion_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_filter_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdf_operations_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vision_ocr_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sound_classification_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upscale_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_composition_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_thumbnail_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_transcode_contract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vision_ocr_payload.cpp
  PUBLIC_LIBS tolvane_contract_conventions tolvane_platform_json
  PRIVATE_LIBS tolvane_platform_unicode ICU::uc)
tolvane_test(tolvane_contracts_media_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_processing_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/background_removal_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/caption_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/classifier_training_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_benchmark_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/depth_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heic_conversion_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_filter_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdf_operations_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sound_classification_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_id_request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vision_ocr_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upscale_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_composition_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_thumbnail_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_transcode_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vision_ocr_payload_test.cpp
  LIBS tolvane_contracts_media)
target_sources(tolvane_contracts_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mlx_speech_contract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neural_tts_contract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speech_synthesis_contract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vision_analysis_contract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_analysis_contract.cpp)
if(TOLVANE_TESTING)
  target_sources(tolvane_contracts_media_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/mlx_speech_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/neural_tts_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech_synthesis_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vision_analysis_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_analysis_contract_test.cpp)
endif()
