# Services reached over D-Bus (sd-bus); each is optional at run time.
tolvane_library(tolvane_dbus_bus
  SOURCES dbus_bus.cpp
  PRIVATE_LIBS PkgConfig::SYSTEMD)
tolvane_library(tolvane_desktop_notifications
  SOURCES desktop_notification_center.cpp
  PUBLIC_LIBS tolvane_notification_manager tolvane_dbus_bus
  PRIVATE_LIBS PkgConfig::SYSTEMD)
tolvane_test(tolvane_desktop_notifications_test
  SOURCES desktop_notification_center_test.cpp
  LIBS tolvane_desktop_notifications tolvane_test_private_bus tolvane_test_temp_dir tolvane_platform_files PkgConfig::SYSTEMD)
tolvane_library(tolvane_power_assertion
  SOURCES power_assertion.cpp
  PUBLIC_LIBS tolvane_dbus_bus tolvane_platform_posix
  PRIVATE_LIBS PkgConfig::SYSTEMD)
tolvane_test(tolvane_power_assertion_test
  SOURCES power_assertion_test.cpp
  LIBS tolvane_power_assertion tolvane_test_private_bus PkgConfig::SYSTEMD)
# The owner's idle time from logind's session idle hint.
tolvane_library(tolvane_session_idle
  SOURCES session_idle.cpp
  PUBLIC_LIBS tolvane_dbus_bus tolvane_platform_exec
  PRIVATE_LIBS PkgConfig::SYSTEMD)
tolvane_test(tolvane_session_idle_test
  SOURCES session_idle_test.cpp
  LIBS tolvane_session_idle tolvane_live_telemetry_sampler tolvane_routine_manager tolvane_test_private_bus
       PkgConfig::SYSTEMD)
