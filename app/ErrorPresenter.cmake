# Owner-facing sentences for raw failure texts.
tolvane_library(tolvane_error_presenter
  SOURCES error_presenter.cpp
  PRIVATE_LIBS tolvane_platform_unicode)
tolvane_test(tolvane_error_presenter_test
  SOURCES error_presenter_test.cpp
  LIBS tolvane_error_presenter)
