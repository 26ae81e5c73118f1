# Contracts of the generation job kinds: diffusion and FLUX.2 images, video.
tolvane_library(tolvane_contracts_generation
  SOURCES
    generation_contract_shapes.cpp
    image_generation_contract.cpp
    flux_image_generation_contract.cpp
    video_generation_contract.cpp
  PUBLIC_LIBS tolvane_contract_conventions tolvane_platform_json)
tolvane_test(tolvane_contracts_generation_test
  SOURCES
    image_generation_contract_test.cpp
    flux_image_generation_contract_test.cpp
    video_generation_contract_test.cpp
  LIBS tolvane_contracts_generation)
