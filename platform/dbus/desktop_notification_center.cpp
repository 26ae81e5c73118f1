/*
 * Sends notifications over a fresh bus connection for each request and remembers the ids the
 * server returns. add looks up the identifier's last id, passes it to Notify and stores the new id
 * only after a readable reply. The list of ids is guarded by mutex_, which add takes; shownId and
 * remember do not lock, so they must be called with it held.
 */
#include "platform/dbus/desktop_notification_center.h"

#include <systemd/sd-bus.h>

namespace tolvane {

std::string escapeNotificationMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is handled once, so the ampersand of an entity just written is not
  // escaped again: "a<b" becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

DesktopNotificationCenter::DesktopNotificationCenter(dbus::BusTarget target) : target_(std::move(target)) {}

bool DesktopNotificationCenter::authorized() {
  const auto bus = dbus::Bus::open(target_);
  return bus && dbus::nameAvailable(*bus, kServiceName);
}

std::uint32_t DesktopNotificationCenter::shownId(const std::string& identifier) const {
  for (const auto& [name, id] : shown_) {
    if (name == identifier) return id;
  }
  // As replaces_id, 0 asks the server for a new notification.
  return 0;
}

void DesktopNotificationCenter::remember(const std::string& identifier, std::uint32_t id) {
  // Removing the old entry first keeps one id per identifier and moves it to the newest end, so
  // the 65th distinct identifier pushes out the one least recently shown.
  std::erase_if(shown_, [&](const auto& entry) { return entry.first == identifier; });
  shown_.emplace_back(identifier, id);
  while (shown_.size() > kRememberedIdentifiers) shown_.pop_front();
}

bool DesktopNotificationCenter::add(const std::string& identifier, const std::string& title, const std::string& body) {
  const auto bus = dbus::Bus::open(target_);
  if (!bus) return false;
  // Held across the call, so a second request with the same identifier waits and then sees the id
  // the first one got.
  std::lock_guard lock(mutex_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  const int result = sd_bus_call_method(bus->get(), kServiceName, "/org/freedesktop/Notifications", kServiceName,
                                        "Notify", &error, &reply, "susssasa{sv}i", kAppName, shownId(identifier),
                                        kAppIcon, escapeNotificationMarkup(title).c_str(),
                                        escapeNotificationMarkup(body).c_str(), 0, 1, "desktop-entry", "s",
                                        kDesktopEntry, -1);
  std::uint32_t id = 0;
  const bool delivered = result >= 0 && sd_bus_message_read(reply, "u", &id) > 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (delivered) remember(identifier, id);
  return delivered;
}

}  // namespace tolvane
