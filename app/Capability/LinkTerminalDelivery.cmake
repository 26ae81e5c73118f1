# Durable terminal delivery of the router link over the encrypted outbox.
tolvane_library(tolvane_link_terminal_delivery
  SOURCES link_terminal_delivery.cpp
  PUBLIC_LIBS tolvane_router_frames tolvane_terminal_outbox_storage
  PRIVATE_LIBS tolvane_admission)
tolvane_test(tolvane_link_terminal_delivery_test
  SOURCES link_terminal_delivery_test.cpp
  LIBS tolvane_link_terminal_delivery tolvane_test_temp_dir)
