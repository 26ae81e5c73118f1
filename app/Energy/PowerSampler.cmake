tolvane_library(tolvane_power_sampler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_sampler.cpp
  PUBLIC_LIBS tolvane_power_supply tolvane_platform_exec tolvane_platform_log
  PRIVATE_LIBS tolvane_bundle_identity)
tolvane_test(tolvane_power_sampler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_sampler_test.cpp
  LIBS tolvane_power_sampler tolvane_test_temp_dir)
