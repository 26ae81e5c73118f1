/*
 * Runs the notification center and the NotificationManager above it against a private bus, with a
 * fake server standing in for the desktop's. The fake decodes each Notify call, records it and
 * answers with an id, and the tests then compare the recorded requests with what was posted. Tests
 * that want a server start one through startServer and keep it alive while posting; the others
 * leave the service name without an owner. The server's mutex guards the recorded requests, both
 * in the handler and in the test that reads them.
 */
#include "platform/dbus/desktop_notification_center.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/notification_manager.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "test-support/dbus/private_bus.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

// A notification server that records what it was asked to show.
struct FakeNotificationServer {
  struct Request {
    std::uint32_t replacesId;
    std::string summary;
    std::string body;
    std::string icon;
    std::string desktopEntry;  // the "desktop-entry" hint
  };
  std::mutex mutex;
  std::vector<Request> requests;
  std::uint32_t nextId = 1;

  // Handles Notify by reading the arguments in signature order, because the message is a cursor
  // that only moves forward. The actions array is skipped rather than left out, as the hints come
  // after it. A malformed message is answered with -EINVAL and not recorded.
  static int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    const char *app, *icon, *summary, *body;
    std::uint32_t replacesId = 0;
    std::int32_t timeout = 0;
    if (sd_bus_message_read(message, "susss", &app, &replacesId, &icon, &summary, &body) < 0 ||
        sd_bus_message_skip(message, "as") < 0) {
      return -EINVAL;
    }
    std::string desktopEntry;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return -EINVAL;
    // Each pass must consume both the key and the variant, since a container cannot be left while
    // it has unread members. Hints other than "desktop-entry" are skipped whatever their type.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(message, "s", &key) < 0) return -EINVAL;
      const char* value = nullptr;
      if (std::string_view(key) == "desktop-entry" && sd_bus_message_read(message, "v", "s", &value) >= 0) {
        desktopEntry = value;
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return -EINVAL;
      }
      if (sd_bus_message_exit_container(message) < 0) return -EINVAL;
    }
    if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_read(message, "i", &timeout) < 0) return -EINVAL;
    std::lock_guard lock(self->mutex);
    // Request copies the texts into strings, because the pointers read above belong to the
    // message.
    self->requests.push_back({replacesId, summary, body, icon, desktopEntry});
    // A replacement keeps its id and does not advance nextId. For requests with replacesId 0, 1, 0
    // the replies are 1, 1, 2.
    return sd_bus_reply_method_return(message, "u", replacesId != 0 ? replacesId : self->nextId++);
  }
};

const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

class DesktopNotificationCenterTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running when no private bus could be started.
  void SetUp() override {
    if (!bus_.started()) GTEST_SKIP() << "no private bus: " << bus_.failure();
  }
  // Registers the object before requesting the name, so that the method is already in place once
  // clients can find the service. The address of server_ becomes the handler's userdata, which is
  // how the static function reaches this fixture's records.
  std::unique_ptr<testing::FakeBusService> startServer() {
    return std::make_unique<testing::FakeBusService>(bus_.address(), [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                      DesktopNotificationCenter::kServiceName, kNotificationsVtable, &server_) >= 0 &&
             sd_bus_request_name(bus, DesktopNotificationCenter::kServiceName, 0) >= 0;
    });
  }

  testing::PrivateBus bus_;
  FakeNotificationServer server_;
  testing::TempDir dir_{"desktop-notifications"};
  defaults::Defaults defaults_{dir_ / "defaults.json"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
};

TEST_F(DesktopNotificationCenterTest, NoServerMeansNotAuthorizedAndNothingRecorded) {
  // A non-empty address takes precedence over the bus kind, so the center connects to the private
  // bus and not to the user's own session bus.
  auto center = std::make_shared<DesktopNotificationCenter>(dbus::BusTarget{dbus::BusKind::session, bus_.address()});
  NotificationManager manager(defaults_, clock_, center);
  EXPECT_FALSE(manager.authorized());
  EXPECT_FALSE(manager.post(NotificationManager::Alert::offline, "Tolvane is offline", "body"));
  // A refused post must leave no throttle entry behind in the defaults.
  EXPECT_FALSE(defaults_.object(NotificationManager::throttleKey(NotificationManager::Alert::offline)));
}

// A notification daemon installed on the machine (its activation file in the
// data folders) is not reachable from the test's private bus.
TEST(DesktopNotificationCenterPrivateBusTest, AnInstalledNotificationDaemonDoesNotAnswer) {
  testing::TempDir data("installed-daemon");
  std::filesystem::create_directories(data / "dbus-1" / "services");
  std::ofstream(data / "dbus-1" / "services" / "org.freedesktop.Notifications.service")
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/true\n";
  // Both variables point at the folder with the service file before the bus is constructed, so
  // they are in place when it starts.
  const files::testing::ScopedEnv dirs("XDG_DATA_DIRS", data.path().string());
  const files::testing::ScopedEnv home("XDG_DATA_HOME", data.path().string());
  testing::PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "no private bus: " << bus.failure();
  testing::TempDir dir("desktop-notifications");
  defaults::Defaults defaults(dir / "defaults.json");
  auto center = std::make_shared<DesktopNotificationCenter>(dbus::BusTarget{dbus::BusKind::session, bus.address()});
  NotificationManager manager(defaults, std::make_shared<exec::VirtualClock>(), center);
  EXPECT_FALSE(manager.authorized());
}

TEST_F(DesktopNotificationCenterTest, PostsReplacesAndEscapes) {
  const auto server = startServer();
  ASSERT_TRUE(server->ready());
  auto center = std::make_shared<DesktopNotificationCenter>(dbus::BusTarget{dbus::BusKind::session, bus_.address()});
  NotificationManager manager(defaults_, clock_, center);
  EXPECT_TRUE(manager.authorized());

  ASSERT_TRUE(manager.post(NotificationManager::Alert::paused, "Paused", "On battery power"));
  // Puts 600 seconds between two posts of the same alert without a real wait.
  clock_->advance(std::chrono::seconds(600));
  // The same identifier again replaces the notification shown before.
  ASSERT_TRUE(manager.post(NotificationManager::Alert::paused, "Paused", "Thermal pressure"));
  ASSERT_TRUE(manager.post(NotificationManager::Alert::server, "<b>Hi</b> & bye", "a<i>b", "1767225600"));

  std::lock_guard lock(server_.mutex);
  ASSERT_EQ(server_.requests.size(), 3u);
  EXPECT_EQ(server_.requests[0].replacesId, 0u);
  EXPECT_EQ(server_.requests[0].summary, "Paused");
  // The app's icon, by its theme name and its desktop entry.
  EXPECT_EQ(server_.requests[0].icon, "tolvane");
  EXPECT_EQ(server_.requests[0].desktopEntry, "tolvane");
  // The first request was answered with id 1, so the second post of the same alert must hand that
  // id back.
  EXPECT_EQ(server_.requests[1].replacesId, 1u);
  EXPECT_EQ(server_.requests[1].body, "Thermal pressure");
  // A different alert has no remembered id, so it is sent as a new notification.
  EXPECT_EQ(server_.requests[2].replacesId, 0u);
  EXPECT_EQ(server_.requests[2].summary, "&lt;b&gt;Hi&lt;/b&gt; &amp; bye");
  EXPECT_EQ(server_.requests[2].body, "a&lt;i&gt;b");
}

}  // namespace
}  // namespace tolvane
