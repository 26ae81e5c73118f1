// The settings reach the provider's admission: campus mode, quiet hours and
// the job-priority choice are saved through the settings service and the
// view model, handed to the real provider engine through the app's engine
// port, and decide what it admits of signed assignments from the local test
// coordinator. The run-condition gate is the app's own, over an injected
// local hour, idle time and power source.
#include <atomic>

#include "app/app_view_model.h"
#include "app/device_state_engine_port.h"
#include "app/provider_end_to_end_test_support.h"
#include "app/routine_manager.h"
#include "app/ui/settings_service.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/io_test_support.h"

namespace tolvane::testing {
namespace settings_admission_test {

using namespace std::chrono_literals;

// The app's engine port, counting the run settings the engine has taken.
class CountingPort final : public ProviderEnginePort {
 public:
  explicit CountingPort(std::shared_ptr<ProviderEnginePort> inner) : inner_(std::move(inner)) {}
  std::atomic<int> policies{0};

  asio::awaitable<void> start(std::string token, std::string account, std::int64_t revision) override {
    co_await inner_->start(std::move(token), std::move(account), revision);
  }
  asio::awaitable<void> disconnect(bool clear, std::int64_t revision) override {
    co_await inner_->disconnect(clear, revision);
  }
  asio::awaitable<ProviderEngineState> state() override { co_return co_await inner_->state(); }
  asio::awaitable<std::vector<JobRecord>> takePendingJobs() override { co_return co_await inner_->takePendingJobs(); }
  asio::awaitable<void> updateToken(std::string token) override { co_await inner_->updateToken(std::move(token)); }
  asio::awaitable<void> setPolicy(RoutineConfig policy) override {
    co_await inner_->setPolicy(std::move(policy));
    ++policies;
  }
  asio::awaitable<void> setUpdatePolicy(ProviderUpdatePolicy policy) override {
    co_await inner_->setUpdatePolicy(std::move(policy));
  }
  asio::awaitable<void> setManualPaused(bool paused) override { co_await inner_->setManualPaused(paused); }
  asio::awaitable<std::optional<std::string>> deviceId() override { co_return co_await inner_->deviceId(); }
  asio::awaitable<bool> hasActiveTasks() override { co_return co_await inner_->hasActiveTasks(); }

 private:
  std::shared_ptr<ProviderEnginePort> inner_;
};

class SettingsAdmissionTest : public ProviderEndToEndTest {
 protected:
  // The app's gate over what this machine would report: the local hour, the
  // owner's idle time, mains power.
  void adjust(DeviceStateEnvironment& env) override {
    env.runConditions = [this](const RoutineConfig& config, const std::optional<LiveTelemetry>&) {
      LiveTelemetry telemetry;
      telemetry.userIdleKnown = true;
      telemetry.userIdleSeconds = idleSeconds_.load();
      return RoutineManager::evaluate(config, &telemetry, [] { return false; }, [this] { return hour_.load(); });
    };
  }

  // The view model and the settings service on their own executor, driven by the test.
  void startApp() {
    auto client = std::make_shared<APIClient>(boost::urls::url(coordinator_.baseUrl()), clock_);
    port_ = std::make_shared<CountingPort>(
        std::make_shared<DeviceStateEnginePort>(engine_, ProviderControlPlane::over(client)));
    AppViewModelEnvironment env;
    env.executor = appIo_.get_executor();
    env.clock = appClock_;
    env.defaults = &settings_;
    env.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(dir_ / "app-keychain"));
    env.engine = port_;
    SettingsService::Environment settingsEnv;
    settingsEnv.settings = &settings_;
    service_ = SettingsService::make(settingsEnv);
    env.onChange = service_->onChangeHook();
    model_ = AppViewModel::create(env);
    service_->bind(model_);
    exec::testing::drain(appIo_);
  }
  void TearDown() override {
    model_.reset();
    service_.reset();
    exec::testing::drain(appIo_);
    ProviderEndToEndTest::TearDown();
  }

  // Saves through the settings service and waits until the engine has the record.
  void save(const std::function<void(RoutineConfig&)>& change) {
    RoutineConfig config = service_->facts().config;
    change(config);
    const int before = port_->policies.load();
    service_->saveRoutineConfig(config);
    ASSERT_TRUE(eventually([&] {
      appIo_.restart();
      appIo_.run_for(2ms);
      return port_->policies.load() > before;
    })) << "the engine took the settings";
    EXPECT_EQ(service_->facts().config, config);
  }

  // Sends an assignment; answers the refusal reason, or "" once it ran to completion.
  std::string offer(const std::string& id, TaskPriority priority = TaskPriority::standard) {
    TaskAssignment a = makeAssignment(id);
    a.deliveryGeneration = 3;
    a.terminalDeliveryVersion = 1;
    a.leaseExpiresAt = UnixMilliseconds(std::chrono::duration<double, std::milli>(1.0e13));
    a.priority = priority;
    router_.sendSigned("assign", a.toJson());
    const bool answered = eventually([&] {
      return !framesFor("failed", id).empty() || !framesFor("complete", id).empty();
    });
    if (!answered) return "no answer";
    const auto failed = framesFor("failed", id);
    return failed.empty() ? std::string() : failed.at(0)["payload"].value("reason", std::string("?"));
  }

  std::atomic<int> hour_{12};
  std::atomic<double> idleSeconds_{3600};
  asio::io_context appIo_;
  std::shared_ptr<exec::VirtualClock> appClock_ = std::make_shared<exec::VirtualClock>();
  defaults::Defaults settings_{dir_ / "app-defaults.json"};
  std::shared_ptr<CountingPort> port_;
  std::shared_ptr<SettingsService> service_;
  std::shared_ptr<AppViewModel> model_;
};

TEST_F(SettingsAdmissionTest, CampusModeAndQuietHoursDecideWhatTheProviderAdmits) {
  startProvider();
  startApp();
  ASSERT_EQ(offer("noon-default"), "") << "the defaults take work at noon";

  // Nobody is signed in to the app: the rate look-up says so and asks nothing.
  std::optional<SettingsService::RateLookupOutcome> lookup;
  service_->lookUpRates(std::nullopt, [&](SettingsService::RateLookupOutcome outcome) { lookup = std::move(outcome); });
  exec::testing::drain(appIo_);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->error, std::string(SettingsRules::kSignInForRates));

  // Campus mode: overnight only (9pm-7am), and only once the owner is idle.
  save([](RoutineConfig& c) { c.setCampusMode(true); });
  EXPECT_EQ(offer("noon-campus"), "policy_blocked: Outside scheduled hours");
  hour_ = 23;
  EXPECT_EQ(offer("night-campus"), "");
  idleSeconds_ = 60;
  EXPECT_EQ(offer("night-campus-busy"), "policy_blocked: Waiting until you're not using this computer");
  hour_ = 6;
  idleSeconds_ = 3600;
  EXPECT_EQ(offer("dawn-campus"), "") << "06:00 is inside 9pm-7am";
  hour_ = 7;
  EXPECT_EQ(offer("seven-campus"), "policy_blocked: Outside scheduled hours") << "the end hour is outside";

  // Campus off and Balanced again: only the quiet hours restrict; then 9 to 17.
  save([](RoutineConfig& c) {
    c.setCampusMode(false);
    c.idleOnlyMode = false;
  });
  EXPECT_EQ(offer("seven-balanced"), "policy_blocked: Outside scheduled hours") << "the preset's window stays";
  save([](RoutineConfig& c) {
    SettingsRules::setScheduleStart(c, 9);
    SettingsRules::setScheduleEnd(c, 17);
  });
  hour_ = 16;
  EXPECT_EQ(offer("quiet-16"), "");
  hour_ = 17;
  EXPECT_EQ(offer("quiet-17"), "policy_blocked: Outside scheduled hours");
  save([](RoutineConfig& c) { SettingsRules::setScheduleEnabled(c, false); });
  EXPECT_EQ(offer("quiet-off"), "") << "a switched-off window restricts nothing";

  // The job-priority choice "Only urgent work".
  save([](RoutineConfig& c) { c.priorityFilter = RoutineConfig::PriorityFilter::priorityOnly; });
  EXPECT_EQ(offer("standard-job"), "policy_blocked: only priority tasks enabled");
  EXPECT_EQ(offer("urgent-job", TaskPriority::priority), "");

  // What was saved is what the next start of the app reads.
  defaults::Defaults reopened(dir_ / "app-defaults.json");
  const auto data = reopened.data(RoutineConfig::kDefaultsKey);
  ASSERT_TRUE(data);
  const RoutineConfig kept = RoutineConfig::restore(std::optional<std::string_view>(std::string(data->begin(), data->end())));
  EXPECT_EQ(kept, service_->facts().config);
}

}  // namespace settings_admission_test
}  // namespace tolvane::testing
