# Sealed job contracts: the common frame (requests, manifest rules, bundle
# containers) and each sealed kind's records, input readers and packers.
set(_sc ${CMAKE_CURRENT_LIST_DIR})
tolvane_library(tolvane_sealed_contracts
  SOURCES
    ${_sc}/sealed_contract_frame.cpp
    ${_sc}/sealed_bundle.cpp
    ${_sc}/sealed_text_contracts.cpp
  PUBLIC_LIBS tolvane_sealed_execution tolvane_contract_conventions tolvane_contracts_text_speech
              tolvane_contracts_media tolvane_contracts_generation tolvane_platform_posix)
tolvane_test(tolvane_sealed_contracts_test
  SOURCES
    ${_sc}/sealed_bundle_test.cpp
    ${_sc}/sealed_text_contracts_test.cpp
  LIBS tolvane_sealed_contracts tolvane_test_sealer tolvane_test_temp_dir)
