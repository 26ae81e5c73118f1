# The electricity tariff record and the rate-lookup answer.
tolvane_library(tolvane_electricity_tariff
  SOURCES electricity_tariff.cpp
  PUBLIC_LIBS tolvane_data_model)
tolvane_test(tolvane_electricity_tariff_test
  SOURCES electricity_tariff_test.cpp
  LIBS tolvane_electricity_tariff)
