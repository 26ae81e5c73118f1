// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). A server that is not
// running and cannot be started means notifications are not allowed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dbus/dbus_bus.h"
#include "platform/dbus/notification_center.h"

namespace tolvane {

class DesktopNotificationCenter final : public NotificationCenter {
 public:
  explicit DesktopNotificationCenter(dbus::BusTarget target = {});

  bool authorized() override;
  // A request whose identifier was shown before passes that notification's id
  // as replaces_id, so the server replaces it while it is still on screen.
  // Title and body are plain text: markup characters are escaped for servers
  // that interpret markup.
  bool add(const std::string& identifier, const std::string& title, const std::string& body) override;

  static constexpr const char* kServiceName = "org.freedesktop.Notifications";
  static constexpr const char* kAppName = "Tolvane";
  // The icon theme name the package installs, and the desktop entry it names
  // (servers show the app's icon from either).
  static constexpr const char* kAppIcon = "tolvane";
  static constexpr const char* kDesktopEntry = "tolvane";
  // Identifiers remembered for replacement; server alerts carry a time suffix,
  // so the list would otherwise grow for the life of the app.
  static constexpr std::size_t kRememberedIdentifiers = 64;

 private:
  std::uint32_t shownId(const std::string& identifier) const;
  void remember(const std::string& identifier, std::uint32_t id);

  dbus::BusTarget target_;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::uint32_t>> shown_;
};

// "&", "<" and ">" as entities: servers with body markup render text as markup.
std::string escapeNotificationMarkup(const std::string& text);

}  // namespace tolvane
