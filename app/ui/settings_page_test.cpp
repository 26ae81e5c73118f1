// The settings page offscreen over the real view model, the energy monitor,
// the settings service and the local test coordinator. Each setting is
// changed through the page's own controls, the app is then started again on
// the same settings folder, and the page shows it kept. Captures of every
// card go to the build folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>

#include <fstream>

#include "app/Energy/energy_monitor.h"
#include "app/Energy/location_resolver.h"
#include "app/Execution/tool_guest_storage_authorization.h"
#include "app/ui/main_window_view.h"
#include "app/ui/page_test_support.h"
#include "app/ui/settings_page.h"
#include "app/ui/settings_service.h"
#include "app/ui/theme.h"
#include "app/ui/view_model_bridge.h"
#include "platform/keychain/file_keychain.h"
#include "app/workload_labels.h"
#include "test-support/coordinator/account_routes.h"

namespace tolvane {
namespace settings_page_test {

using namespace std::chrono_literals;
using testing::capture;
using testing::visibleTexts;
using ui::MainWindowView;
using ui::SettingsPage;

// The machine's location as a fixed answer (or a refusal).
class FixedLocation final : public LocationSource {
 public:
  // Carries more decimals than a rate request does: the look-up test expects
  // lat=37.77&lon=-122.42, so 37.774929 and -122.419416 have to leave rounded to two places. A
  // test plays a refusal by assigning a Kind instead of a Coordinate.
  std::variant<Coordinate, LocationResolverError::Kind> answer = Coordinate{37.774929, -122.419416};
  // Reads the answer at the moment of the call, so a test can change it after launch and the next
  // click on "Use my location" gets the new one.
  std::variant<Coordinate, LocationResolverError::Kind> locate() override { return answer; }
};

// A utility tariff with a cheap night: 0.10 from 22:00 to 06:00 on every day, 0.30 otherwise.
ElectricityTariff nightTariff() {
  ElectricityTariff tariff;
  tariff.source = RateSource::utility;
  tariff.utilityName = "Pacific Gas & Electric";
  tariff.tariffName = "E-TOU-C";
  // Close to the plain mean of the day below: (8 h x 0.10 + 16 h x 0.30) / 24 = 0.233.
  tariff.averageUSDPerKWh = 0.23;
  TariffSchedule schedule;
  // One entry per hour of the day, each an index into periodRates. The day starts out all at index
  // 1, the 0.30 rate.
  std::vector<std::int64_t> day(24, 1);
  // The cheap run crosses midnight. Hour 5 is the last at index 0 and hour 6 is back at 1, so as a
  // window it reads 22 to 6 with the end hour excluded.
  for (int h : {22, 23, 0, 1, 2, 3, 4, 5}) day[h] = 0;
  // The same day is used for twelve rows of both tables, so the cheapest hours do not depend on
  // the date the test clock shows.
  schedule.weekday.assign(12, day);
  schedule.weekend.assign(12, day);
  // The order has to match the indexes above: 0 is 0.10 and 1 is 0.30. The saving the card
  // announces follows from it: (0.30 - 0.10) / 0.30 = 66.7%, shown as "67% below peak".
  schedule.periodRates = {0.10, 0.30};
  tariff.schedule = schedule;
  return tariff;
}

// Runs the whole app in-process over a settings store that the test chooses. A test prepares the
// session and any stored tariff, calls launch, opens the page and works its controls; for a
// restart it calls quit and launches again on the reopened store. What reaches the outside (login
// item, report subscription, opened pages) is recorded in vectors instead of being carried out.
class SettingsPageTest : public testing::PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    // Both flags are in the store before any launch, so the window already finds them set when it
    // is built.
    defaults_.set(MainWindowView::kSpeechPromptShown, defaults::Value(true));
    defaults_.set(MainWindowView::kLanguagePromptShown, defaults::Value(true));
    std::filesystem::create_directories(modes_);
    // Stub files named by language pair, one line each. The languages card is later expected to
    // show "Catalan" and "English → Spanish", which en-ca and en-es stand for. Each stream is a
    // temporary, so its file is closed before the next one is opened.
    for (const char* mode : {"en-es.mode", "en-ca.mode", "en-eo.mode", "es-en.mode"}) std::ofstream(modes_ / mode) << "x\n";
  }
  void TearDown() override {
    // Has to come before the base's teardown, because the launched objects still hold the store's
    // address and other things the fixture lent them. It does no harm after a test that failed
    // before launch: resetting an empty pointer does nothing.
    quit();
    PagesFixture::TearDown();
  }

  // Starts the app's view model, energy monitor, settings service and main
  // window over `store` (the settings folder's file).
  void launch(defaults::Defaults& store) {
    // The build order follows who needs whom: the bridge first, then the monitor, then the service
    // that takes both, then the view model that reports to the service, and the window last.
    bridge_ = ViewModelBridge::make();
    EnergyMonitor::Environment energyEnv;
    // Only the address is handed over, so the store has to live until quit. Both stores used here,
    // defaults_ and second_, are kept by the fixture and meet that.
    energyEnv.settings = &store;
    energyEnv.clock = clock_;
    // Looks at watts_ on every reading, so a test can raise the load while the app runs; the
    // capture test goes from 42 to 70 this way.
    energyEnv.readPower = [this] {
      power::PowerReading reading;
      reading.systemWatts = watts_;
      return reading;
    };
    energy_ = std::make_shared<EnergyMonitor>(energyEnv);
    bridge_->bindEnergy(energy_);

    SettingsService::Environment settingsEnv;
    settingsEnv.settings = &store;
    settingsEnv.api = api_;
    settingsEnv.energy = energy_;
    settingsEnv.notifications = notifications_;
    // The resolver works on the io executor, so its answer is not there when the click returns.
    // Tests wait for the outcome with pumpUntil.
    settingsEnv.location = std::make_shared<LocationResolver>(io_.get_executor(), location_);
    // Records the request and leaves the login items of the machine running the test alone.
    settingsEnv.setLaunchAtLogin = [this](bool on) { launchAtLogin_.push_back(on); };
    settingsEnv.subscribeDiagnostics = [this](bool on) { subscriptions_.push_back(on); };
    settingsEnv.presentError = [](const std::string& raw) { return "friendly: " + raw; };
    // Supplies the sentence about where secrets are kept; the trust card test looks for "kept in
    // an encrypted file", which fits a file keychain.
    settingsEnv.secretsStore = keychain::describeStore(keychain::FileKeychain(std::filesystem::temp_directory_path()));
    // Together with env.onChange below this forms a chain: the view model reports a change to the
    // service, and the service publishes through the bridge, which notifies the window.
    settingsEnv.publish = bridge_->onChangeHook();
    settingsEnv.languageModes = modes_;
    service_ = SettingsService::make(settingsEnv);

    auto env = environment();
    env.defaults = &store;
    env.onChange = service_->onChangeHook();
    // Uses energy_ at the time of the tick, not a copy, so the view model must be gone before the
    // monitor is reset. quit keeps that order.
    env.energyTick = [this](std::size_t tasks, std::optional<std::string> chip, exec::WallTime now) {
      energy_->tick(tasks, chip, now);
    };
    model_ = AppViewModel::create(env);
    // The bridge and the service exist before the view model because it is created with the
    // service's hook, so both can only be bound to it afterwards.
    bridge_->bind(model_);
    service_->bind(model_);
    hooks_ = bridge_->hooks();
    hooks_.settings = &store;
    hooks_.settingsService = service_;
    // Keeps the address for the test to compare, so no browser opens during a run.
    hooks_.openExternalUrl = [this](const std::string& url) { opened_.push_back(url); };
    window_ = std::make_unique<MainWindowView>(nullptr, hooks_, store);
    window_->resize(1100, 900);
    // The update is queued on the application's thread and runs only when events are processed,
    // which is why the helpers pump after each action. The check of window_ covers an update still
    // queued when quit has already dropped the window.
    bridge_->setNotifyWindows([this] {
      QMetaObject::invokeMethod(
          qApp,
          [this] {
            if (window_) window_->update(bridge_->snapshot());
          },
          Qt::QueuedConnection);
    });
    // Hands over the first snapshot directly; the notifier was only just set, and the window
    // should not wait for a first change to have something to show.
    window_->update(bridge_->snapshot());
    window_->show();
    pump();
  }

  // The app ends: window, view model, service and monitor go.
  void quit() {
    // The window goes first, then pending events are delivered while the bridge still exists: a
    // queued update sees the empty window_ and returns. After that the view model goes before the
    // service and the monitor it calls into.
    window_.reset();
    QCoreApplication::processEvents();
    model_.reset();
    service_.reset();
    energy_.reset();
    bridge_.reset();
    settle();
  }

  // The tests call this before launch, so the view model finds the session in storage when it
  // starts. The restart test signs in once and still expects to be signed in after the second
  // launch.
  void signedIn() { storeSession(signInAtCoordinator(), 3600); }

  SettingsPage& openSettings() {
    window_->selectPage(AppRouter::Page::settings);
    pump();
    auto* page = dynamic_cast<SettingsPage*>(window_->pageWidget());
    EXPECT_NE(page, nullptr) << "the settings page is built";
    return *page;
  }
  // Asks the window for its current page on every call, so nothing stale is kept over a relaunch.
  // Valid only while the settings page is the selected one.
  SettingsPage& page() { return *dynamic_cast<SettingsPage*>(window_->pageWidget()); }

  // A missing card is reported as a failure and the page itself is returned, so the caller still
  // has a widget to search and the test can go on to its other checks.
  QWidget& card(const char* name) {
    QWidget* found = page().card(QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found ? *found : page();
  }
  // A switch row's switch by its title.
  QCheckBox* toggle(const char* card, const QString& title) {
    // Compares the accessible name, since the row's title is not looked for in the checkbox's own
    // text. A miss returns null, which click then stops on.
    for (auto* box : this->card(card).findChildren<QCheckBox*>()) {
      if (box->accessibleName() == title) return box;
    }
    ADD_FAILURE() << "no switch " << title.toStdString();
    return nullptr;
  }
  // Accepts the text or the accessible name, and skips a button hidden inside root. isVisibleTo
  // judges visibility relative to root, so the button need not be scrolled into view.
  QPushButton* buttonNamed(QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>()) {
      if ((b->text() == text || b->accessibleName() == text) && b->isVisibleTo(&root)) return b;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    // QAbstractButton::click does nothing on a disabled button. Without this check a test would
    // carry on as if the press had happened.
    ASSERT_TRUE(b->isEnabled()) << b->text().toStdString();
    b->click();
    pump();
  }
  void pick(QComboBox* picker, int index) {
    ASSERT_NE(picker, nullptr);
    picker->setCurrentIndex(index);
    // setCurrentIndex changes the selection but does not emit activated, which Qt reserves for a
    // choice made by the user. Emitting it here makes the pick look like the owner's own.
    Q_EMIT picker->activated(index);
    pump();
  }
  // Reads the saved bytes rather than the page's working copy, so it shows what was really
  // written. Before the first save there are none, and the result is a record of defaults.
  RoutineConfig stored(defaults::Defaults& store) {
    const auto data = store.data(RoutineConfig::kDefaultsKey);
    if (!data) return RoutineConfig();
    const std::string text(data->begin(), data->end());
    return RoutineConfig::restore(std::optional<std::string_view>(text));
  }
  // Writes the tariff in its JSON form under the monitor's own key. Call it before launch, so that
  // the monitor starts with the tariff in its store.
  void storeTariff(const ElectricityTariff& tariff) {
    const std::string text = json::dump(tariff.toJson());
    defaults_.set(EnergyMonitor::kTariffKey, defaults::Value(defaults::Bytes(text.begin(), text.end())));
  }
  // The same settings file opened afresh, as the next start of the app reads it.
  defaults::Defaults& reopened() {
    // A second store object on the same file, so a value held only in the memory of defaults_
    // would be missing from it. emplace destroys the store of an earlier call, so quit first:
    // launched objects point to it.
    second_.emplace(dir_ / "defaults.json");
    return *second_;
  }
  bool shows(QWidget& root, const QString& text) { return visibleTexts(root).contains(text); }

  testing::TempDir extra_{"settings-page"};
  // Initialised from extra_, so it has to stay declared after it.
  std::filesystem::path modes_ = extra_ / "modes";
  std::optional<defaults::Defaults> second_;
  std::shared_ptr<FixedLocation> location_ = std::make_shared<FixedLocation>();
  // The power reported with no job running. As it is optional, an empty value can be passed on as
  // a reading without system watts.
  std::optional<double> watts_ = 42;
  std::shared_ptr<EnergyMonitor> energy_;
  std::shared_ptr<SettingsService> service_;
  std::vector<bool> subscriptions_;
};

TEST_F(SettingsPageTest, EverySettingIsKeptAfterARestartOnTheSameFolder) {
  signedIn();
  launch(defaults_);
  openSettings();
  // A fresh install: Balanced, the plugged-in and keep-awake switches on,
  // Unlimited, no ON marker, quiet hours off, the picker on the recommended choice.
  EXPECT_EQ(buttonNamed(card("basicCard"), QStringLiteral("Balanced"))->objectName(), QStringLiteral("runModeActive"));
  // The waiting-time stepper exists only in "Idle only" mode; the same search finds it after the
  // click below.
  EXPECT_EQ(card("basicCard").findChild<QSpinBox*>(QStringLiteral("idleThreshold")), nullptr);
  EXPECT_TRUE(toggle("basicCard", QStringLiteral("Only run when plugged in"))->isChecked());
  EXPECT_EQ(buttonNamed(card("networkCard"), QStringLiteral("Unlimited"))->objectName(), QStringLiteral("chipActive"));
  EXPECT_FALSE(shows(card("campusModeCard"), QStringLiteral("ON")));
  EXPECT_EQ(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietStart")), nullptr);

  click(buttonNamed(card("basicCard"), QStringLiteral("Idle only")));
  EXPECT_TRUE(stored(defaults_).idleOnlyMode) << "saved at the click";
  auto* wait = card("basicCard").findChild<QSpinBox*>(QStringLiteral("idleThreshold"));
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->value(), 5);
  // One past the upper limit: QSpinBox clamps 61 to 60 instead of refusing it. This still moves
  // the value from 5, so it counts as a change of its own.
  wait->setValue(61);
  EXPECT_EQ(wait->value(), 60) << "the stepper stops at 60";
  // Neither the starting 5 nor the limit 60, so the check after the restart cannot pass on a
  // default or on a clamped value.
  wait->setValue(9);
  pump();
  click(toggle("basicCard", QStringLiteral("Start Tolvane when I log in")));
  EXPECT_EQ(launchAtLogin_.back(), true) << "the login item follows the switch";
  click(toggle("basicCard", QStringLiteral("Only run when plugged in")));
  click(toggle("basicCard", QStringLiteral("Keep my computer awake while it's earning")));
  click(toggle("quietHoursCard", QStringLiteral("Only accept work during these hours")));
  // Switching the hours on for the first time fills in 21 to 6, which the start picker shows as
  // "9pm".
  EXPECT_EQ(stored(defaults_).scheduledWindow, (RoutineConfig::ScheduleWindow{true, 21, 6}));
  EXPECT_EQ(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietStart"))->currentText(), QStringLiteral("9pm"));
  // The row number is the hour: row 22 reads "10pm" and row 5 reads "5am", as the pickers show
  // after the restart.
  pick(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietStart")), 22);
  pick(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietEnd")), 5);
  click(buttonNamed(card("networkCard"), QStringLiteral("25 Mbps")));
  click(toggle("notificationsCard", QStringLiteral("Send me notifications")));

  auto* advanced = qobject_cast<QPushButton*>(&card("advancedToggleRow"));
  ASSERT_NE(advanced, nullptr);
  EXPECT_EQ(advanced->accessibleName(), QStringLiteral("Show advanced"));
  click(advanced);
  EXPECT_EQ(qobject_cast<QPushButton*>(&card("advancedToggleRow"))->accessibleName(), QStringLiteral("Hide advanced"));
  // Takes whichever kind is offered first, so the test does not depend on a particular name. The
  // same string finds the row, fills the expected record and is looked up again after the restart.
  const std::string firstKind = WorkloadLabels::offeredTypes().front();
  auto* kindSwitch = card("runtimesCard").findChild<QWidget*>(QString::fromStdString("runtime-" + firstKind))
                         ->findChild<QCheckBox*>();
  click(kindSwitch);
  pick(card("priorityCard").findChild<QComboBox*>(QStringLiteral("priorityFilter")), 1);
  click(toggle("diagnosticsCard", QStringLiteral("Share crash and performance reports")));
  // Comparing the whole list also proves that neither the launch nor the earlier clicks touched
  // the subscription.
  EXPECT_EQ(subscriptions_, std::vector<bool>{false}) << "the report subscription stops at once";

  // Electricity: a hand-entered rate and a postal code.
  click(page().manualEntryButton());
  // The spaces and the dollar sign are on purpose: the entry is expected to be stored as 0.17 all
  // the same.
  page().flatRateField()->setText(QStringLiteral(" $0.17 "));
  click(page().saveRateButton());
  EXPECT_FALSE(page().saveRateButton()->isVisibleTo(&page())) << "the entry closes after a save";
  page().postalCodeField()->setFocus();
  // Typed key by key because QLineEdit emits textEdited for typing but not for setText. The field
  // gets the focus first, as it would from an owner.
  QTest::keyClicks(page().postalCodeField(), QStringLiteral("94110"));
  pump();

  // Starts from the defaults and names only what was changed, so a click that altered some other
  // field would break the comparison. The rate, the postal code and the report switch are checked
  // separately after the restart.
  RoutineConfig expected;
  expected.idleOnlyMode = true;
  expected.idleThresholdMinutes = 9;
  expected.launchAtLogin = true;
  expected.acOnlyMode = false;
  expected.keepAwakeWhileEarning = false;
  expected.scheduledWindow = RoutineConfig::ScheduleWindow{true, 22, 5};
  expected.bandwidthCapMbps = 25;
  expected.enableNotifications = false;
  expected.disabledRuntimes = {firstKind};
  expected.priorityFilter = RoutineConfig::PriorityFilter::priorityOnly;
  EXPECT_EQ(stored(defaults_), expected);
  EXPECT_EQ(model_->state().routineConfig, expected) << "the view model holds it at once";
  EXPECT_EQ(page().config(), expected);
  // Counts the edits above: run mode, the waiting time twice (60, then 9), three switches, the
  // quiet hours with start and end, bandwidth, notifications, one runtime and the priority, 13 in
  // all. It is a lower bound because the engine may also get a policy at other times.
  EXPECT_GE(engine_->count("setPolicy"), 13u) << "every change reached the provider engine";
  ASSERT_TRUE(energy_->tariff());
  EXPECT_DOUBLE_EQ(energy_->tariff()->averageUSDPerKWh, 0.17);

  // The app ends and starts again on the same folder.
  quit();
  // Uses the freshly opened store, not defaults_; otherwise the checks below could be met from
  // memory without anything having reached the file.
  launch(reopened());
  openSettings();
  EXPECT_EQ(model_->state().routineConfig, expected);
  EXPECT_EQ(page().config(), expected);
  EXPECT_EQ(buttonNamed(card("basicCard"), QStringLiteral("Idle only"))->objectName(), QStringLiteral("runModeActive"));
  EXPECT_EQ(card("basicCard").findChild<QSpinBox*>(QStringLiteral("idleThreshold"))->value(), 9);
  EXPECT_TRUE(toggle("basicCard", QStringLiteral("Start Tolvane when I log in"))->isChecked());
  EXPECT_FALSE(toggle("basicCard", QStringLiteral("Only run when plugged in"))->isChecked());
  EXPECT_FALSE(toggle("basicCard", QStringLiteral("Keep my computer awake while it's earning"))->isChecked());
  EXPECT_EQ(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietStart"))->currentText(), QStringLiteral("10pm"));
  EXPECT_EQ(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietEnd"))->currentText(), QStringLiteral("5am"));
  EXPECT_EQ(buttonNamed(card("networkCard"), QStringLiteral("25 Mbps"))->objectName(), QStringLiteral("chipActive"));
  EXPECT_FALSE(toggle("notificationsCard", QStringLiteral("Send me notifications"))->isChecked());
  // Whether the advanced cards are shown is not kept over a restart. They do not exist until the
  // view is switched, so the runtimes, priority and diagnostics checks have to follow
  // setAdvancedShown.
  EXPECT_EQ(page().card(QStringLiteral("runtimesCard")), nullptr) << "a new page starts in the basic view";
  page().setAdvancedShown(true);
  pump();
  EXPECT_FALSE(card("runtimesCard").findChild<QWidget*>(QString::fromStdString("runtime-" + firstKind))
                   ->findChild<QCheckBox*>()
                   ->isChecked());
  EXPECT_EQ(card("priorityCard").findChild<QComboBox*>(QStringLiteral("priorityFilter"))->currentText(),
            QStringLiteral("Only urgent work"));
  EXPECT_FALSE(toggle("diagnosticsCard", QStringLiteral("Share crash and performance reports"))->isChecked());
  EXPECT_EQ(page().postalCodeField()->text(), QStringLiteral("94110"));
  auto* price = card("electricityCard").findChild<QLabel*>(QStringLiteral("tariffPrice"));
  ASSERT_NE(price, nullptr);
  EXPECT_EQ(price->text(), QStringLiteral("$0.170"));
  EXPECT_TRUE(shows(card("electricityCard"), QStringLiteral("ENTERED BY YOU")));
  EXPECT_TRUE(window_->signedIn());
  capture("settings", *window_, "settings-page-after-restart");
}

TEST_F(SettingsPageTest, CampusModeAndTheCheapestHoursRewriteTheRunSettings) {
  storeTariff(nightTariff());
  signedIn();
  launch(defaults_);
  openSettings();
  click(buttonNamed(card("campusModeCard"), QStringLiteral("Apply campus mode")));
  // A fresh record put through the same preset gives the expected value, so the test need not
  // repeat the preset's numbers. It fits because nothing else was changed before the click.
  RoutineConfig campus;
  campus.setCampusMode(true);
  EXPECT_EQ(stored(defaults_), campus);
  EXPECT_TRUE(shows(card("campusModeCard"), QStringLiteral("ON")));
  EXPECT_EQ(buttonNamed(card("networkCard"), QStringLiteral("5 Mbps"))->objectName(), QStringLiteral("chipActive"));
  EXPECT_EQ(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietEnd"))->currentText(), QStringLiteral("7am"));

  click(buttonNamed(card("campusModeCard"), QStringLiteral("Turn off campus mode")));
  EXPECT_FALSE(stored(defaults_).campusMode);
  EXPECT_TRUE(stored(defaults_).idleOnlyMode) << "the preset's values stay";
  // Switched on again so that the next step has a campus mode to end.
  click(buttonNamed(card("campusModeCard"), QStringLiteral("Apply campus mode")));

  // The electricity card's cheapest hours replace the window and end campus mode.
  EXPECT_TRUE(shows(card("electricityCard"), QString::fromUtf8("Your cheapest hours are 10pm\xE2\x80\x93" "6am \xE2\x80\x94 67% below peak.")));
  // Replaces the preset's window, which ended at 7am, with the tariff's cheap run: hours 22 to 5
  // cost 0.10, giving 22 to 6.
  click(card("electricityCard").findChild<QPushButton*>(QStringLiteral("applyOffPeak")));
  EXPECT_EQ(stored(defaults_).scheduledWindow, (RoutineConfig::ScheduleWindow{true, 22, 6}));
  EXPECT_FALSE(stored(defaults_).campusMode);
  // The button stays on the card after its use, disabled and with a new text, so it is looked up
  // again by name.
  auto* applied = card("electricityCard").findChild<QPushButton*>(QStringLiteral("applyOffPeak"));
  EXPECT_EQ(applied->text(), QStringLiteral("Schedule updated"));
  EXPECT_FALSE(applied->isEnabled());
  EXPECT_TRUE(shows(card("electricityCard"), QStringLiteral("Change it any time under Schedule.")));
  EXPECT_FALSE(shows(card("campusModeCard"), QStringLiteral("ON"))) << "the page follows a change made by another card";
  EXPECT_EQ(card("quietHoursCard").findChild<QComboBox*>(QStringLiteral("quietStart"))->currentText(), QStringLiteral("10pm"));
}

TEST_F(SettingsPageTest, AValueThatFailsItsCheckShowsTheTextBesideTheControl) {
  signedIn();
  launch(defaults_);
  openSettings();
  click(page().manualEntryButton());
  // Both ends are refused, 0 as well as 10, besides text that is no number and an empty field. The
  // prices that other tests save, such as 0.17 and 0.40, lie between them.
  for (const char* typed : {"0", "10", "letters", ""}) {
    page().flatRateField()->setText(QString::fromUtf8(typed));
    click(page().saveRateButton());
    EXPECT_TRUE(page().manualErrorLabel()->isVisibleTo(&page())) << typed;
    EXPECT_EQ(page().manualErrorLabel()->text(), QStringLiteral("Enter a price in dollars per kWh, e.g. 0.17."));
  }
  click(page().timeOfUseSwitch());
  // Only one of the two prices is filled in. The entry is refused as a whole, so the valid peak
  // price is not stored on its own either.
  page().peakRateField()->setText(QStringLiteral("0.42"));
  click(page().saveRateButton());
  EXPECT_EQ(page().manualErrorLabel()->text(), QStringLiteral("Enter both prices as dollars per kWh, e.g. 0.42."));
  EXPECT_FALSE(energy_->tariff()) << "nothing stored";
  EXPECT_TRUE(page().saveRateButton()->isVisibleTo(&page())) << "the entry stays open";
  capture("settings", card("electricityCard"), "card-electricity-invalid");

  // A refused location: the resolver's sentence under the look-up row, and no request.
  location_->answer = LocationResolverError::Kind::permissionDenied;
  click(buttonNamed(card("electricityCard"), QStringLiteral("Use my location")));
  // The refusal comes back through the executor, so the label appears some time after the click.
  ASSERT_TRUE(pumpUntil([&] { return card("electricityCard").findChild<QLabel*>(QStringLiteral("lookupError")) != nullptr; }));
  EXPECT_EQ(card("electricityCard").findChild<QLabel*>(QStringLiteral("lookupError"))->text().toStdString(),
            LocationResolverError::permissionDenied().what());
  EXPECT_EQ(requestsTo("/v1/energy/rates"), 0u);
  EXPECT_FALSE(energy_->tariff());
  // A postal code of spaces keeps "Look up rates" disabled.
  page().postalCodeField()->setFocus();
  QTest::keyClicks(page().postalCodeField(), QStringLiteral("   "));
  pump();
  EXPECT_FALSE(buttonNamed(card("electricityCard"), QStringLiteral("Look up rates"))->isEnabled());

  // A VM bundle that does not validate: the chooser's sentence under its half.
  page().setAdvancedShown(true);
  pump();
  // Nothing is ever created at this path, so validation has to fail. The call stands in for the
  // folder dialog, which would block the test.
  page().chooseToolGuestStorage(extra_ / "not-a-bundle");
  pump();
  auto* error = card("toolGuestStorageCard").findChild<QLabel*>(QStringLiteral("bundleError"));
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->text().isEmpty());
  EXPECT_TRUE(shows(card("toolGuestStorageCard"), QStringLiteral("NOT AUTHORIZED")));
  // The second chooser stays disabled as long as no bundle is authorized.
  EXPECT_FALSE(buttonNamed(card("toolGuestStorageCard"), QString::fromUtf8("Choose task directory\xE2\x80\xA6"))->isEnabled());
  // Cancelling the chooser changes nothing, the error line included.
  page().chooseToolGuestStorage(std::nullopt);
  pump();
  EXPECT_NE(card("toolGuestStorageCard").findChild<QLabel*>(QStringLiteral("bundleError")), nullptr);
  capture("settings", card("toolGuestStorageCard"), "card-tool-vm-storage-error");
}

TEST_F(SettingsPageTest, StatusCardsLookupAndAccountTalkToTheControlPlane) {
  signedIn();
  launch(defaults_);
  openSettings();
  ASSERT_TRUE(pumpUntil([&] { return shows(card("trustCard"), QStringLiteral("ENFORCING")); }));
  // By the time the trust card has its answer, opening the page has asked for the payout status
  // exactly once.
  EXPECT_EQ(requestsTo("/v1/providers/connect/status"), 1u);
  EXPECT_TRUE(shows(card("payoutsCard"), QStringLiteral("Not connected")));
  EXPECT_EQ(buttonNamed(card("payoutsCard"), QStringLiteral("Set up payouts"))->isEnabled(), true);
  EXPECT_TRUE(shows(card("trustCard"), QStringLiteral("Vetted")));
  EXPECT_TRUE(shows(card("trustCard"), QStringLiteral("Failed check jobs"))) << "the quarantine reason wins over blockers";
  EXPECT_TRUE(shows(card("trustCard"), QString::fromUtf8("Computer device-1 \xC2\xB7 reliability 93%")));
  const auto* secrets = card("trustCard").findChild<QLabel*>(QStringLiteral("secretsStore"));
  ASSERT_NE(secrets, nullptr) << "the trust card says where the secrets are";
  EXPECT_TRUE(secrets->isVisible());
  EXPECT_TRUE(secrets->text().contains(QStringLiteral("kept in an encrypted file"))) << secrets->text().toStdString();
  EXPECT_TRUE(shows(card("accountCard"), QStringLiteral("PROVIDER")));

  // Payout onboarding opens the payout service's page; the status then reads the new account.
  click(buttonNamed(card("payoutsCard"), QStringLiteral("Set up payouts")));
  ASSERT_TRUE(pumpUntil([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_.back(), testing::AccountRoutes::kOnboardingLink);
  // The status is read again on request here; the card had "Not connected" before the onboarding
  // began.
  click(buttonNamed(card("payoutsCard"), QStringLiteral("Refresh")));
  ASSERT_TRUE(pumpUntil([&] { return shows(card("payoutsCard"), QStringLiteral("Action needed on Stripe")); }));
  EXPECT_NE(buttonNamed(card("payoutsCard"), QStringLiteral("Finish payout setup")), nullptr);

  // The rate look-up by this computer's location, at the coordinator.
  click(buttonNamed(card("electricityCard"), QStringLiteral("Use my location")));
  ASSERT_TRUE(pumpUntil([&] { return energy_->tariff().has_value(); }));
  pump();
  EXPECT_TRUE(shows(card("electricityCard"), QStringLiteral("FROM YOUR UTILITY")));
  const auto& rates = server_.requests();
  // Matched by its beginning, since the target also carries the query string with the coordinates.
  const auto lookup = std::find_if(rates.begin(), rates.end(), [](const auto& r) { return r.target.rfind("/v1/energy/rates", 0) == 0; });
  ASSERT_NE(lookup, rates.end());
  EXPECT_NE(lookup->target.find("lat=37.77&lon=-122.42"), std::string::npos) << lookup->target;
  // By postal code: there is no geocoder here, so the code is not found.
  page().postalCodeField()->setFocus();
  QTest::keyClicks(page().postalCodeField(), QStringLiteral("94110"));
  pump();
  click(buttonNamed(card("electricityCard"), QStringLiteral("Look up rates")));
  ASSERT_TRUE(pumpUntil([&] { return card("electricityCard").findChild<QLabel*>(QStringLiteral("lookupError")) != nullptr; }));
  // Still the one request from the location look-up: the unknown postal code ended before any
  // rates were asked for.
  EXPECT_EQ(requestsTo("/v1/energy/rates"), 1u);

  // Change password opens the account page; Sign out asks first.
  click(buttonNamed(card("accountCard"), QStringLiteral("Change password")));
  EXPECT_EQ(opened_.back(), "https://tolvane.net/account");
  click(card("accountCard").findChild<QPushButton*>(QStringLiteral("settingsSignOut")));
  // The box can be found here because the click has already returned while it is open. A box run
  // with exec would hold the test inside the click.
  auto* alert = page().findChild<QMessageBox*>(QStringLiteral("signOutConfirm"));
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->informativeText(), QStringLiteral("You'll need to sign in again to contribute compute."));
  alert->button(QMessageBox::Cancel)->click();
  pump();
  EXPECT_TRUE(model_->state().session.has_value());
}

// Changes half way down the page update it in place: the owner stays where
// they were, scrolled and focused, whatever the control.
TEST_F(SettingsPageTest, ChangesHalfWayDownKeepTheScrollPosition) {
  signedIn();
  launch(defaults_);
  window_->resize(800, 600);
  openSettings();
  auto* scroll = page().findChild<QScrollArea*>(QStringLiteral("pageScroll"));
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 400) << "the page is taller than the window";
  // Half way leaves room to move in both directions, so a jump to the top or to the bottom would
  // both show up as a changed value.
  const int halfWay = bar->maximum() / 2;
  bar->setValue(halfWay);
  pump();
  const auto press = [&](QWidget* control) {
    ASSERT_NE(control, nullptr);
    // A real mouse press instead of click(), because it also gives the control the focus, and a
    // focus change can make a scroll area move. The event goes straight to the control, so it need
    // not be inside the visible part.
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(control->width() / 2, control->height() / 2));
    pump();
    EXPECT_EQ(bar->value(), halfWay) << control->accessibleName().toStdString();
  };
  press(toggle("quietHoursCard", QStringLiteral("Only accept work during these hours")));
  press(buttonNamed(card("networkCard"), QStringLiteral("25 Mbps")));
  press(toggle("notificationsCard", QStringLiteral("Send me notifications")));
  EXPECT_EQ(stored(defaults_).bandwidthCapMbps, 25);
  EXPECT_FALSE(stored(defaults_).enableNotifications);
  EXPECT_TRUE(stored(defaults_).scheduledWindow.has_value());
  capture("settings", *window_, "settings-page-changed-half-way-down");
}

// A stored peak/off-peak rate: the card shows both prices and the average,
// and the entry closes.
TEST_F(SettingsPageTest, AStoredPeakAndOffPeakRateIsShown) {
  signedIn();
  launch(defaults_);
  openSettings();
  click(page().manualEntryButton());
  click(page().timeOfUseSwitch());
  page().peakRateField()->setText(QStringLiteral("0.40"));
  page().offPeakRateField()->setText(QStringLiteral("0.20"));
  click(page().saveRateButton());
  ASSERT_TRUE(energy_->tariff());
  // Both prices survive as a range rather than being reduced to their average, which the card's
  // hour-by-hour note depends on.
  EXPECT_TRUE(energy_->tariff()->rateRange().has_value());
  auto* price = card("electricityCard").findChild<QLabel*>(QStringLiteral("tariffPrice"));
  ASSERT_NE(price, nullptr);
  EXPECT_TRUE(price->isVisibleTo(&page()));
  EXPECT_TRUE(shows(card("electricityCard"), QStringLiteral("ENTERED BY YOU")));
  EXPECT_TRUE(shows(card("electricityCard"), QStringLiteral("Time-of-use: $0.200 off-peak to $0.400 at peak. Costs below "
                                                            "are priced hour by hour, not at the average.")));
  EXPECT_FALSE(page().saveRateButton()->isVisibleTo(&page()));
  capture("settings", card("electricityCard"), "card-electricity-peak-off-peak");
  // The next start shows it the same way.
  quit();
  launch(reopened());
  openSettings();
  // The page fills its cards from the stores as they answer after the start.
  EXPECT_TRUE(pumpUntil([&] {
    return shows(card("electricityCard"), QStringLiteral("Time-of-use: $0.200 off-peak to $0.400 at peak. Costs below "
                                                         "are priced hour by hour, not at the average."));
  }));
  capture("settings", card("electricityCard"), "card-electricity-peak-off-peak-after-restart");
}

// A wrapped text is as tall as its lines at the width it was given: no blank
// lines above and below it.
TEST_F(SettingsPageTest, WrappedTextsTakeOnlyTheLinesTheyNeed) {
  signedIn();
  launch(defaults_);
  openSettings();
  // Waits for the control plane's answer so that the status cards have their final texts before
  // anything is measured.
  ASSERT_TRUE(pumpUntil([&] { return shows(card("trustCard"), QStringLiteral("ENFORCING")); }));
  int wrapped = 0;
  for (const QLabel* label : page().findChildren<QLabel*>()) {
    if (!label->wordWrap() || !label->isVisibleTo(&page()) || label->text().isEmpty()) continue;
    ++wrapped;
    // Allows less than one spare line. For example, a text needing 40 pixels with a line spacing
    // of 20 passes at 59 and fails at 60, where a whole blank line would fit.
    EXPECT_LT(label->height(), label->heightForWidth(label->width()) + label->fontMetrics().lineSpacing())
        << label->text().toStdString();
  }
  // Keeps the loop from passing with nothing to measure, for instance if the labels stopped
  // wrapping.
  EXPECT_GT(wrapped, 10) << "the page's notes were found";
}

TEST_F(SettingsPageTest, CapturesOfEveryCard) {
  signedIn();
  storeTariff(nightTariff());
  launch(defaults_);
  // Power readings for the live readout: an idle baseline, then a job.
  for (int i = 0; i < 12; ++i) {
    // Twelve readings of 42 W with no task, two seconds apart on the test clock, make 24 seconds
    // of idle time without any real waiting.
    energy_->tick(0, std::nullopt, clock_->wallNow());
    clock_->advance(2s);
  }
  watts_ = 70;
  // The only reading with a task running. It comes last, so the "70 W" expected on the card is the
  // latest value.
  energy_->tick(1, std::nullopt, clock_->wallNow());
  openSettings();
  ASSERT_TRUE(pumpUntil([&] { return shows(card("trustCard"), QStringLiteral("ENFORCING")); }));
  page().setAdvancedShown(true);
  pump();
  EXPECT_TRUE(shows(card("languagesCard"), QStringLiteral("Catalan")));
  EXPECT_TRUE(shows(card("languagesCard"), QString::fromUtf8("English \xE2\x86\x92 Spanish")));
  // Put together from the update manager's own values, so a new version or build number does not
  // break the test.
  EXPECT_TRUE(shows(card("updatesCard"), QStringLiteral("v") + ui::qtText(UpdateManager::currentVersion()) +
                                             QStringLiteral(" (build ") + ui::qtText(UpdateManager::currentBuild()) +
                                             QStringLiteral(")")));
  EXPECT_TRUE(shows(card("electricityCard"), QStringLiteral("70 W")));
  EXPECT_TRUE(shows(card("electricityCard"), QString::fromUtf8("Pacific Gas & Electric \xC2\xB7 E-TOU-C")));
  const std::vector<std::string> types = WorkloadLabels::offeredTypes();
  // One switch per offered kind and no other checkbox on the card.
  EXPECT_EQ(card("runtimesCard").findChildren<QCheckBox*>().size(), types.size());
  for (const char* name :
       {"campusModeCard", "basicCard", "quietHoursCard", "electricityCard", "networkCard", "modelsCard", "languagesCard",
        "notificationsCard", "updatesCard", "advancedToggleRow", "toolGuestStorageCard", "runtimesCard", "priorityCard",
        "thermalCard", "diagnosticsCard", "payoutsCard", "trustCard", "accountCard"}) {
    // The list includes cards of the advanced view, which are there only because it was switched
    // on above; a missing one is reported by its name.
    QWidget& shown = card(name);
    EXPECT_TRUE(shown.isVisibleTo(&page())) << name;
    capture("settings", shown, std::string("card-") + name);
  }
  capture("settings", *window_, "settings-page");

  // "Open Models" moves the window to the models page and changes nothing.
  const RoutineConfig before = stored(defaults_);
  // From here on the settings page is no longer the window's page, so page() and card() must not
  // be used. The remaining checks go to the window and the store.
  click(buttonNamed(card("modelsCard"), QStringLiteral("Open Models")));
  EXPECT_EQ(window_->page(), AppRouter::Page::models);
  EXPECT_EQ(stored(defaults_), before);
}

}  // namespace settings_page_test
}  // namespace tolvane
