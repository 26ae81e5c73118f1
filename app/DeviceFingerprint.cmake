tolvane_library(tolvane_device_fingerprint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_fingerprint.cpp
  PRIVATE_LIBS OpenSSL::Crypto)
tolvane_test(device_fingerprint_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_fingerprint_test.cpp
  LIBS tolvane_device_fingerprint)
