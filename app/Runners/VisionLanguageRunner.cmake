# The vision-language runner's rules: payload controls, the bounded input
# file, staging modes, the advertising gate and the checks of the service's
# answers, plain and sealed.
tolvane_library(tolvane_mlx_vlm_runner_rules
  SOURCES mlx_vlm_runner_rules.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_contracts_media tolvane_sealed_contracts tolvane_served_catalog
  PRIVATE_LIBS tolvane_runner_protocol tolvane_model_resource_profile tolvane_platform_posix)
tolvane_test(tolvane_mlx_vlm_runner_rules_test
  SOURCES mlx_vlm_runner_rules_test.cpp
  LIBS tolvane_mlx_vlm_runner_rules tolvane_runner_protocol tolvane_model_resource_profile tolvane_platform_posix
       tolvane_test_temp_dir)
