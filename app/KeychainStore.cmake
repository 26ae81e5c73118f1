tolvane_library(tolvane_keychain_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keychain_store.cpp
  PUBLIC_LIBS tolvane_platform_keychain tolvane_bundle_identity)
tolvane_test(tolvane_keychain_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keychain_store_test.cpp
  LIBS tolvane_keychain_store tolvane_test_temp_dir)
