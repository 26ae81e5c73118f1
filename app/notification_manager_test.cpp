/*
 * Drives the notification throttle with a scripted center, a virtual clock and a defaults file in
 * a temporary directory. The fixture builds one manager over all three, so a test steers the
 * outcome by flipping the center's flags or moving the wall time, then reads the delivered
 * identifiers or the stored dates. Those dates stay in the defaults between posts, so a test that
 * loops over cases has to clear them in between.
 */
#include "app/notification_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace notification_manager_test {

using Alert = NotificationManager::Alert;
using std::chrono::seconds;

// The two switches separate the two ways a post can fail: `allowed` answers the permission
// question, `accepts` decides a single request. A refused request leaves no entry in `delivered`.
class RecordingCenter final : public NotificationCenter {
 public:
  bool allowed = true;
  bool accepts = true;
  int authorizationQueries = 0;
  std::vector<std::string> delivered;

  bool authorized() override {
    ++authorizationQueries;
    return allowed;
  }
  bool add(const std::string& identifier, const std::string&, const std::string&) override {
    if (!accepts) return false;
    delivered.push_back(identifier);
    return true;
  }
};

// Member order matters: the manager refers to the defaults, whose file lies in `dir_`, so it is
// built last and destroyed first.
class NotificationManagerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"notifications"};
  defaults::Defaults defaults_{dir_ / "defaults.json"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::shared_ptr<RecordingCenter> center_ = std::make_shared<RecordingCenter>();
  NotificationManager manager_{defaults_, clock_, center_};

  // Posts `alert` at each offset (seconds after the first) and answers which were delivered.
  std::vector<bool> postAt(Alert alert, std::initializer_list<int> offsets, const std::string& suffix = "") {
    std::vector<bool> posted;
    // Read once, so the offsets do not add up: {0, 300, 601} posts at 601 s, not at 901 s.
    const auto start = clock_->wallNow();
    for (int offset : offsets) {
      clock_->setWallTime(start + seconds(offset));
      posted.push_back(manager_.post(alert, "t", "b", suffix));
    }
    return posted;
  }
};

TEST_F(NotificationManagerTest, Identifiers) {
  EXPECT_EQ(NotificationManager::throttleKey(Alert::offline), "notif_last_tv.offline");
  EXPECT_EQ(NotificationManager::identifier(Alert::updateRequired), "tv.update-required");
  EXPECT_EQ(NotificationManager::identifier(Alert::providerAgreement), "tv.provider-agreement");
  manager_.post(Alert::server, "t", "b", "1767225600");
  manager_.post(Alert::paused, "t", "b");
  EXPECT_EQ(center_->delivered, (std::vector<std::string>{"tv.server.1767225600", "tv.paused"}));
}

TEST_F(NotificationManagerTest, ThrottlePerKind) {
  struct Case {
    Alert alert;
    std::initializer_list<int> offsets;
    std::vector<bool> posted;
  };
  // A refused post must not move the date: for {0, 300, 601} the last post is measured from 0,
  // since 301 s after the refusal would still be too soon. The pair 599 and 600 pins the boundary:
  // exactly the interval posts.
  const Case cases[] = {
      {Alert::paused, {0, 300, 601}, {true, false, true}},
      {Alert::paused, {0, 599, 600}, {true, false, true}},
      {Alert::offline, {0, 900, 1800}, {true, false, true}},
      {Alert::server, {0, 30, 59, 60}, {true, false, false, true}},
      {Alert::updateRequired, {0, 900, 1800, 86399, 86400}, {true, false, false, false, true}},
      {Alert::providerAgreement, {0, 86399, 86400}, {true, false, true}},
  };
  for (const Case& c : cases) {
    // The first paused case ends with a delivery at the very instant the second one starts, so its
    // date would refuse the second case's first post.
    defaults_.removeKeysWithPrefix(NotificationManager::kThrottlePrefix);
    EXPECT_EQ(postAt(c.alert, c.offsets), c.posted) << NotificationManager::identifier(c.alert);
  }
}

TEST_F(NotificationManagerTest, ServerThrottleIgnoresTheSuffix) {
  const auto start = clock_->wallNow();
  EXPECT_TRUE(manager_.post(Alert::server, "a", "b", "1"));
  clock_->setWallTime(start + seconds(30));
  // The key is built from the alert alone, so another suffix 30 s later still falls within the 60
  // s.
  EXPECT_FALSE(manager_.post(Alert::server, "a", "b", "2"));
}

TEST_F(NotificationManagerTest, DeniedPostsNothingAndWritesNoKey) {
  center_->allowed = false;
  // The manager asked the center when it was built, while `allowed` was still true, so the denial
  // has to be fetched.
  manager_.refreshAuthStatus();
  EXPECT_FALSE(manager_.post(Alert::offline, "t", "b"));
  EXPECT_TRUE(center_->delivered.empty());
  EXPECT_FALSE(defaults_.object(NotificationManager::throttleKey(Alert::offline)));

  // Allowed later: the first post refreshes the flag itself.
  center_->allowed = true;
  EXPECT_TRUE(manager_.post(Alert::offline, "t", "b"));
  EXPECT_TRUE(manager_.authorized());
}

TEST_F(NotificationManagerTest, RefusedRequestIsNotRecorded) {
  center_->accepts = false;
  EXPECT_FALSE(manager_.post(Alert::paused, "t", "b"));
  EXPECT_FALSE(defaults_.object(NotificationManager::throttleKey(Alert::paused)));
  center_->accepts = true;
  // The clock has not moved since the refused request, so this passes only if that request left no
  // date behind.
  EXPECT_TRUE(manager_.post(Alert::paused, "t", "b"));
}

TEST_F(NotificationManagerTest, ValueThatIsNotADateDoesNotThrottle) {
  // Text in place of a date counts as no earlier delivery, and the post then overwrites it with a
  // real date.
  defaults_.set(NotificationManager::throttleKey(Alert::paused), "yesterday");
  EXPECT_TRUE(manager_.post(Alert::paused, "t", "b"));
  EXPECT_EQ(defaults_.date(NotificationManager::throttleKey(Alert::paused)), clock_->wallNow());
}

TEST_F(NotificationManagerTest, ThrottleSurvivesARestart) {
  EXPECT_TRUE(manager_.post(Alert::offline, "t", "b"));
  // The second manager has posted nothing itself, so its refusal after 60 s of the 1800 s interval
  // has to come from the stored date.
  NotificationManager restarted(defaults_, clock_, center_);
  clock_->advance(seconds(60));
  EXPECT_FALSE(restarted.post(Alert::offline, "t", "b"));
}

}  // namespace notification_manager_test
}  // namespace tolvane
