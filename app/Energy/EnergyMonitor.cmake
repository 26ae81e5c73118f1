# The energy monitor: the power draw, the jobs' share above idle and its cost
# at the owner's tariff, one record per day. It prices with the tariff of the
# app's services layer, so its library sits there (see the layer table).
tolvane_library(tolvane_energy_monitor
  SOURCES energy_monitor.cpp
  PUBLIC_LIBS tolvane_power_sampler tolvane_electricity_tariff tolvane_platform_exec tolvane_platform_json
  PRIVATE_LIBS tolvane_platform_defaults)
tolvane_test(tolvane_energy_monitor_test
  SOURCES energy_monitor_test.cpp
  LIBS tolvane_energy_monitor tolvane_platform_defaults tolvane_test_temp_dir)
tolvane_benchmark(tolvane_energy_monitor_benchmark
  SOURCES energy_monitor_benchmark.cpp
  LIBS tolvane_energy_monitor tolvane_platform_defaults tolvane_test_temp_dir)
