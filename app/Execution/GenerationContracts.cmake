# Contracts of the generation job kinds: diffusion and FLUX.2 images, video.
set(_gen ${CMAKE_CURRENT_LIST_DIR})
tolvane_library(tolvane_contracts_generation
  SOURCES
    ${_gen}/generation_contract_shapes.cpp
    ${_gen}/image_generation_contract.cpp
    ${_gen}/flux_image_generation_contract.cpp
    ${_gen}/video_generation_contract.cpp
  PUBLIC_LIBS tolvane_contract_conventions tolvane_platform_json)
tolvane_test(tolvane_contracts_generation_test
  SOURCES
    ${_gen}/image_generation_contract_test.cpp
    ${_gen}/flux_image_generation_contract_test.cpp
    ${_gen}/video_generation_contract_test.cpp
  LIBS tolvane_contracts_generation)
