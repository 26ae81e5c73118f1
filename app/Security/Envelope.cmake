tolvane_library(tolvane_envelope
  SOURCES
    canonical_json.cpp
    ecmascript_number.cpp
    envelope_verify.cpp
    nonce_cache.cpp
    signing_domains.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_crypto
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
