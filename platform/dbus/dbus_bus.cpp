/*
 * Opens sd-bus connections and asks the bus about service names. Bus::open returns either a
 * started connection or nullopt, dropping a partly set up one on failure. nameAvailable takes such
 * a connection and looks first for a current owner, then for a name the bus can start.
 */
#include "platform/dbus/dbus_bus.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace tolvane::dbus {

// Flushing first sends queued outgoing messages, which closing alone could drop.
void Bus::Unref::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

std::optional<Bus> Bus::open(const BusTarget& target) {
  sd_bus* bus = nullptr;
  int result;
  if (!target.address.empty()) {
    result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, target.address.c_str());
    // Marks the peer as a bus daemon, so that starting the connection performs the Hello
    // handshake. It has to be set before sd_bus_start.
    if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0) result = sd_bus_start(bus);
  } else if (target.kind == BusKind::system) {
    result = sd_bus_open_system(&bus);
  } else {
    result = sd_bus_open_user(&bus);
  }
  if (result < 0) {
    if (bus) sd_bus_unref(bus);
    return std::nullopt;
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
  return Bus(bus);
}

bool nameAvailable(const Bus& bus, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int hasOwner = 0;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error, &reply, "s", name) >= 0) {
    sd_bus_message_read(reply, "b", &hasOwner);
  }
  // Also runs after a failed call, where reply is still null and unref does nothing.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (hasOwner) return true;

  bool activatable = false;
  reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", &error, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "s") > 0) {
    const char* listed = nullptr;
    while (sd_bus_message_read(reply, "s", &listed) > 0) {
      if (std::strcmp(listed, name) == 0) activatable = true;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return activatable;
}

}  // namespace tolvane::dbus
