tolvane_library(tolvane_contract_conventions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_conventions.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_error
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_contract_conventions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_conventions_test.cpp
  LIBS tolvane_contract_conventions)
