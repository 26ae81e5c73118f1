tolvane_library(tolvane_terminal_outbox
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_delivery_outbox.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_exec)
tolvane_test(tolvane_terminal_outbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_delivery_outbox_test.cpp
  LIBS tolvane_terminal_outbox)
