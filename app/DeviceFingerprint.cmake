tolvane_library(tolvane_device_fingerprint
  SOURCES device_fingerprint.cpp
  PRIVATE_LIBS OpenSSL::Crypto)
tolvane_test(device_fingerprint_test
  SOURCES device_fingerprint_test.cpp
  LIBS tolvane_device_fingerprint)
