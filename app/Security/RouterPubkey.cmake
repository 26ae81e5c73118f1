tolvane_library(tolvane_router_pubkey
  SOURCES router_pubkey.cpp
  PUBLIC_LIBS tolvane_platform_crypto
  PRIVATE_LIBS tolvane_platform_json tolvane_platform_posix)

tolvane_test(tolvane_router_pubkey_test
  SOURCES router_pubkey_test.cpp
  LIBS tolvane_router_pubkey tolvane_envelope tolvane_test_envelope_signer)
