tolvane_library(tolvane_location_resolver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/location_resolver.cpp
  PUBLIC_LIBS tolvane_dbus_bus tolvane_platform_exec
  PRIVATE_LIBS tolvane_platform_unicode tolvane_bundle_identity PkgConfig::SYSTEMD)
tolvane_test(tolvane_location_resolver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/location_resolver_test.cpp
  LIBS tolvane_location_resolver tolvane_test_private_bus PkgConfig::SYSTEMD)
