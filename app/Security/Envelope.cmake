tolvane_library(tolvane_envelope
  SOURCES
    canonical_json.cpp
    ecmascript_number.cpp
    envelope_verify.cpp
    nonce_cache.cpp
    signing_domains.cpp
  PUBLIC_LIBS tolvane_platform_error tolvane_platform_json tolvane_platform_crypto
  PRIVATE_LIBS tolvane_router_pubkey tolvane_platform_unicode)

# The coordinator link's accepted nonces, kept across restarts.
tolvane_library(tolvane_nonce_record
  SOURCES nonce_record.cpp
  PUBLIC_LIBS tolvane_envelope
  PRIVATE_LIBS tolvane_platform_files)

tolvane_test(tolvane_envelope_test
  SOURCES
    canonical_json_test.cpp
    envelope_verify_test.cpp
    nonce_cache_test.cpp
    nonce_record_test.cpp
  LIBS tolvane_envelope tolvane_nonce_record tolvane_router_pubkey tolvane_test_envelope_signer tolvane_test_temp_dir)

tolvane_benchmark(tolvane_envelope_benchmark
  SOURCES envelope_benchmark.cpp
  LIBS tolvane_envelope tolvane_test_envelope_signer tolvane_platform_crypto)

# The envelope checks, the router keys, crypto and Unicode sanitized once for
# the fuzz targets that verify or sign envelopes (the test signer included).
tolvane_fuzzer_library(tolvane_fuzz_envelope
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/canonical_json.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ecmascript_number.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/envelope_verify.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/nonce_cache.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/router_pubkey.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/signing_domains.cpp
    ${PROJECT_SOURCE_DIR}/test-support/envelope/envelope_signer.cpp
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
    ${PROJECT_SOURCE_DIR}/platform/error/domain_error.cpp
    ${PROJECT_SOURCE_DIR}/platform/unicode/unicode.cpp
    ${PROJECT_SOURCE_DIR}/platform/posix/unique_fd.cpp
    ${PROJECT_SOURCE_DIR}/platform/posix/test_build_settings.cpp
    ${PROJECT_SOURCE_DIR}/platform/posix/uuid.cpp)
