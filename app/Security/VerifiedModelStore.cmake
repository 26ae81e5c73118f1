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
              tolvane_bundle_identity Boost::url tolvane_platform_exec)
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
