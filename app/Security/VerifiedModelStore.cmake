tolvane_library(tolvane_model_snapshot
  SOURCES
    model_snapshot_descriptor.cpp
    model_snapshot_verifier.cpp
    shared_model_store_layout.cpp
    model_artifact_hosts.cpp
  PUBLIC_LIBS tolvane_platform_crypto tolvane_platform_posix Boost::url
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_library(tolvane_verified_model_store
  SOURCES verified_model_store.cpp
  PUBLIC_LIBS tolvane_model_snapshot tolvane_envelope tolvane_platform_storage tolvane_platform_files
              tolvane_bundle_identity Boost::url tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_log)
tolvane_library(tolvane_sealed_executor_key_registration
  SOURCES sealed_executor_key_registration.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_bundle_identity)
tolvane_test(tolvane_verified_model_store_test
  SOURCES
    model_snapshot_descriptor_test.cpp
    model_snapshot_verifier_test.cpp
    verified_model_store_test.cpp
    shared_model_store_layout_test.cpp
    sealed_executor_key_registration_test.cpp
  LIBS tolvane_verified_model_store tolvane_sealed_executor_key_registration tolvane_test_envelope_signer
       tolvane_test_temp_dir)

# libFuzzer over the signed model manifest as a job reads it: the envelope,
# then the snapshot and artifact descriptors (payloads signed by the fuzzer
# with a key it trusts).
tolvane_fuzzer(manifest_fuzzer ManifestFuzzerTest
  RUNS 9500
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/manifest_fuzzer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/verified_model_store.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/model_snapshot_descriptor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/model_snapshot_verifier.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/shared_model_store_layout.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/model_artifact_hosts.cpp
    ${PROJECT_SOURCE_DIR}/platform/storage/block_device_facts.cpp
    ${PROJECT_SOURCE_DIR}/platform/storage/sensitive_storage_policy.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/xdg_folders.cpp
    ${PROJECT_SOURCE_DIR}/platform/posix/remove_tree.cpp
    ${PROJECT_SOURCE_DIR}/platform/log/logger.cpp
    ${PROJECT_SOURCE_DIR}/platform/log/log_store.cpp
    ${PROJECT_SOURCE_DIR}/platform/files/atomic_write.cpp
  LIBS tolvane_fuzz_envelope tolvane_fuzz_json
  LINK crypto icuuc icui18n boost_url fmt
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/manifest
  DICT ${CMAKE_CURRENT_SOURCE_DIR}/manifest_fuzzer.dict)
