tolvane_library(tolvane_envelope
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/canonical_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ecmascript_number.cpp
    ${CMAKE_CURRENT_LIST_DIR}/envelope_verify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nonce_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signing_domains.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_crypto
  PRIVATE_LIBS tolvane_router_pubkey tolvane_platform_unicode)

tolvane_test(tolvane_envelope_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/canonical_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/envelope_verify_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nonce_cache_test.cpp
  LIBS tolvane_envelope tolvane_router_pubkey tolvane_test_envelope_signer)

tolvane_benchmark(tolvane_envelope_benchmark
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/envelope_benchmark.cpp
  LIBS tolvane_envelope tolvane_test_envelope_signer tolvane_platform_crypto)
