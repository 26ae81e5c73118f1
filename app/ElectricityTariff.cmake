# The electricity tariff record, its pricing by the owner's calendar and the
# rate-lookup answer.
tolvane_library(tolvane_electricity_tariff
  SOURCES electricity_tariff.cpp owner_calendar.cpp
  PUBLIC_LIBS tolvane_data_model
  PRIVATE_LIBS ICU::i18n ICU::uc)
tolvane_test(tolvane_electricity_tariff_test
  SOURCES electricity_tariff_test.cpp owner_calendar_test.cpp
  LIBS tolvane_electricity_tariff)
