/*
 * Drives the update manager with a virtual clock and an updater that the test controls, so minutes
 * of waiting pass at once. The test calls the delegate the manager handed over, drains the
 * io_context so that posted work runs, and then reads the manager's state. Calls to the updater,
 * installs and quit guard changes are recorded for comparison. One test uses the package manager
 * updater instead of the scripted one.
 */
#include "app/update_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace update_manager_test {

using exec::testing::drain;
using std::chrono::seconds;

// An updater the test drives: it records calls and lets the test report a
// staged update or the end of a cycle.
class ScriptedUpdater final : public Updater {
 public:
  // The manager owns the updater, so the test keeps this shared log to see its calls and reach its
  // delegate. The log also outlives a manager that has been destroyed.
  struct Log {
    int checks = 0;
    std::vector<bool> automaticChecks, automaticDownloads;
    Delegate delegate;
  };
  explicit ScriptedUpdater(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void start(Delegate delegate) override { log_->delegate = std::move(delegate); }
  void setAutomaticChecks(bool on) override { log_->automaticChecks.push_back(on); }
  void setAutomaticDownloads(bool on) override { log_->automaticDownloads.push_back(on); }
  void checkForUpdates() override { ++log_->checks; }

 private:
  std::shared_ptr<Log> log_;
};

class UpdateManagerTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  // The settings file lies in this directory, so the directory is declared first and removed last.
  testing::TempDir dir_{"updates"};
  defaults::Defaults defaults_{dir_ / "defaults.json"};
  std::shared_ptr<ScriptedUpdater::Log> updater_ = std::make_shared<ScriptedUpdater::Log>();
  std::vector<bool> quitGuard_;
  int installs_ = 0;

  std::unique_ptr<UpdateManager> make() {
    return std::make_unique<UpdateManager>(io_.get_executor(), clock_, defaults_,
                                           std::make_unique<ScriptedUpdater>(updater_),
                                           [this](bool open) { quitGuard_.push_back(open); });
  }
  // Steps of one second with a drain after each let a coroutine start its next sleep at the right
  // moment. One large jump could wake the repeating loop once where several attempts are due.
  void advance(seconds by) {
    for (int i = 0; i < by.count(); ++i) {
      clock_->advance(seconds(1));
      drain(io_);
    }
  }
  void stage(const std::string& version) {
    // The manager only posts the staging to the executor, so without the drain nothing would be
    // staged yet. The install action counts calls and leaves the app running.
    updater_->delegate.onUpdateStagedForQuit(version, [this] { ++installs_; });
    drain(io_);
  }
  static ProviderUpdatePolicy policy(ProviderUpdateStatus status) {
    ProviderUpdatePolicy p;
    p.status = status;
    return p;
  }
};

TEST_F(UpdateManagerTest, FreshInstallTurnsBothSwitchesOnAndAnOwnersChoiceStays) {
  // The manager is destroyed at the end of this statement, while the defaults and the log stay for
  // the next one.
  make();
  EXPECT_TRUE(defaults_.boolValue(UpdateManager::kAutomaticChecksKey));
  EXPECT_TRUE(defaults_.boolValue(UpdateManager::kAutomaticDownloadsKey));
  defaults_.set(UpdateManager::kAutomaticChecksKey, false);
  // The log is shared by both managers, so the first one's entry has to go before the second is
  // judged.
  updater_->automaticChecks.clear();
  make();
  EXPECT_FALSE(defaults_.boolValue(UpdateManager::kAutomaticChecksKey));
  EXPECT_EQ(updater_->automaticChecks, std::vector<bool>{false});
}

TEST_F(UpdateManagerTest, RequiredPolicyChecksAndPublishesTheError) {
  auto manager = make();
  manager->apply(policy(ProviderUpdateStatus::required));
  manager->apply(policy(ProviderUpdateStatus::required));
  EXPECT_EQ(updater_->checks, 2);
  // The scripted updater does not end a cycle by itself, so checking stays blocked until the test
  // reports an end.
  EXPECT_FALSE(manager->canCheck());
  EXPECT_EQ(updater_->automaticChecks.back(), true);
  updater_->delegate.onUpdateCycleFinished(std::string("feed unreachable"));
  drain(io_);
  EXPECT_TRUE(manager->canCheck());
  EXPECT_EQ(manager->requiredCheckError(), "feed unreachable");

  // A policy that requires nothing clears both the policy and its error, and the check count stays
  // at 2.
  manager->apply(policy(ProviderUpdateStatus::recommended));
  EXPECT_FALSE(manager->requiredPolicy());
  EXPECT_FALSE(manager->requiredCheckError());
  EXPECT_EQ(updater_->checks, 2);

  // Without a required policy the error is the updater's own business.
  manager->checkForUpdates();
  updater_->delegate.onUpdateCycleFinished(std::string("offline"));
  drain(io_);
  EXPECT_FALSE(manager->requiredCheckError());
}

TEST_F(UpdateManagerTest, InstallWaitsForUptimeAndIdleness) {
  auto manager = make();
  bool busy = false;
  manager->isDeviceBusy = [&]() -> asio::awaitable<bool> { co_return busy; };
  advance(seconds(100));
  stage("2.0");
  EXPECT_EQ(manager->updateReadyVersion(), "2.0");
  // The clock now stands at 339 s, one second before the attempt that first meets the uptime rule.
  // Staging at 100 s put the early attempt at 105 s and the loop's at 160 s and every 60 s after.
  advance(seconds(239));  // attempts at 105, 160, 220, 280 s do nothing
  EXPECT_EQ(installs_, 0);
  busy = true;
  advance(seconds(61));  // 340 s: busy
  EXPECT_EQ(installs_, 0);
  busy = false;
  advance(seconds(60));  // 400 s
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(quitGuard_, std::vector<bool>{true});
  // The guard closes at 400 + 600 = 1000 s, since the counting install action did not end the app.
  advance(seconds(600));
  EXPECT_EQ(quitGuard_, (std::vector<bool>{true, false}));
  EXPECT_EQ(installs_, 1);
}

TEST_F(UpdateManagerTest, OwnerInstallsAtOnceAndOnlyOnce) {
  auto manager = make();
  // Neither a busy device nor an uptime of zero holds back an install the owner asks for.
  manager->isDeviceBusy = []() -> asio::awaitable<bool> { co_return true; };
  stage("2.1");
  manager->installStagedUpdateNow();
  manager->installStagedUpdateNow();
  EXPECT_EQ(installs_, 1);
  // The version stays published after the action has been used up.
  EXPECT_EQ(manager->updateReadyVersion(), "2.1");
}

TEST_F(UpdateManagerTest, PackageManagerUpdaterExplainsWhereUpdatesComeFrom) {
  auto manager = std::make_unique<UpdateManager>(io_.get_executor(), clock_, defaults_,
                                                 std::make_unique<PackageManagerUpdater>(io_.get_executor()),
                                                 [](bool) {});
  manager->apply(policy(ProviderUpdateStatus::required));
  // The updater's answer is still queued at this point. It reaches the manager during the drain,
  // through one post by the updater and a second by the manager's own callback.
  EXPECT_FALSE(manager->canCheck());
  drain(io_);
  EXPECT_TRUE(manager->canCheck());
  EXPECT_EQ(manager->requiredCheckError(), PackageManagerUpdater::kMessage);
}

TEST(UpdateManagerVersionTest, Defaults) {
  EXPECT_FALSE(UpdateManager::currentVersion().empty());
  EXPECT_EQ(UpdateManager::currentBuild(), "0");
}

}  // namespace update_manager_test
}  // namespace tolvane
