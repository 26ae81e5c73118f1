tolvane_library(tolvane_contracts_media
  SOURCES
    audio_processing_contract.cpp
    background_removal_contract.cpp
    caption_contract.cpp
    classifier_training_contract.cpp
    cpu_benchmark_contract.cpp
    depth_contract.cpp
    heic_conversion_contract.cpp
    image_filter_contract.cpp
    pdf_operations_contract.cpp
    vision_ocr_contract.cpp
    sound_classification_contract.cpp
    upscale_contract.cpp
    video_composition_contract.cpp
    video_thumbnail_contract.cpp
    video_transcode_contract.cpp
    vision_ocr_payload.cpp
  PUBLIC_LIBS tolvane_contract_conventions tolvane_platform_json
  PRIVATE_LIBS tolvane_platform_unicode tolvane_platform_posix ICU::uc)
tolvane_test(tolvane_contracts_media_test
  SOURCES
    audio_processing_contract_test.cpp
    background_removal_contract_test.cpp
    caption_contract_test.cpp
    classifier_training_contract_test.cpp
    cpu_benchmark_contract_test.cpp
    depth_contract_test.cpp
    heic_conversion_contract_test.cpp
    image_filter_contract_test.cpp
    pdf_operations_contract_test.cpp
    sound_classification_contract_test.cpp
    task_id_request_test.cpp
    vision_ocr_contract_test.cpp
    upscale_contract_test.cpp
    video_composition_contract_test.cpp
    video_thumbnail_contract_test.cpp
    video_transcode_contract_test.cpp
    vision_ocr_payload_test.cpp
  LIBS tolvane_contracts_media)
target_sources(tolvane_contracts_media PRIVATE
  kokoro_model_pins.cpp
  mlx_speech_contract.cpp
  neural_tts_contract.cpp
  speech_synthesis_contract.cpp
  vision_analysis_contract.cpp
  video_analysis_contract.cpp)
if(TOLVANE_TESTING)
  target_sources(tolvane_contracts_media_test PRIVATE
    mlx_speech_contract_test.cpp
    neural_tts_contract_test.cpp
    speech_synthesis_contract_test.cpp
    vision_analysis_contract_test.cpp
    video_analysis_contract_test.cpp)
endif()
