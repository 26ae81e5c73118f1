// The dashboard and earnings pages offscreen over page data as the view
// model publishes it: their texts, what shows and hides, the commands they
// issue; captures go to the build folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include "app/ui/dashboard_page.h"
#include "app/ui/earnings_page.h"
#include "app/ui/offscreen_test_support.h"
#include "app/ui/sheets.h"
#include "app/ui/status_dot.h"
#include "app/ui/theme.h"
#include "app/ui/utilization_sparkline.h"

namespace tolvane {
namespace pages_test {

using namespace std::chrono_literals;
using testing::capture;
using testing::visibleTexts;
using ui::DashboardPage;
using ui::EarningsPage;

QString qt(std::string_view text) { return ui::qtText(text); }

// Searches all levels under `root` by object name and answers null when nothing matches. Most
// checks below use the result directly, so an object renamed in a page has to be renamed here too.
template <class T = QLabel>
T* named(QWidget& root, const char* name) {
  return root.findChild<T*>(QString::fromLatin1(name));
}

// 14:00 UTC on a fixed day. Ages and times are worked out from this value, so the expected texts
// don't depend on when the tests run.
const exec::WallTime kNow = std::chrono::sys_days(std::chrono::year(2026) / 7 / 15) + 14h;

// A provider at work: signed in (address not yet verified), three jobs, a
// profile, half an hour of load, a score, a long activity log and a tariff.
PageData busyComputer() {
  PageData d;
  d.now = kNow;
  d.hasSession = true;
  d.email = "owner@example.com";
  d.status = ConnectionStatus::connected;
  // One id is a long one with dashes, one has four characters: the dashboard shows the first as
  // "7c1f3a90" and the second, "b2e4", whole.
  for (auto [id, type, priority] : {std::tuple{"7c1f3a90-2b44-4d0e-9a51-3f2b8c1d9e77", "mlx_llm", TaskPriority::priority},
                                    std::tuple{"b2e4", "image_upscale", TaskPriority::batch},
                                    std::tuple{"c0ffee00-1111", "speech_transcribe", TaskPriority::standard}}) {
    TaskAssignment task;
    task.id = id;
    task.type = type;
    task.priority = priority;
    d.activeTasks.push_back(task);
  }
  d.availability.state = AvailabilityState::running;
  CapabilityProfile profile;
  profile.chip = "AMD Ryzen 7 7840U";
  profile.memoryGB = 32;
  // No GPU cores: the summary line expected below goes from memory straight to media engines.
  profile.gpu.cores = 0;
  profile.media.engines = 2;
  d.capability = profile;
  LiveTelemetry telemetry;
  telemetry.thermal = ThermalState::fair;
  d.telemetry = telemetry;
  // One point every two seconds, oldest first: i = 0 lies 1800 s before `kNow` and i = 899 lies 2
  // s before it. The CPU curve stays between 0.05 and 0.9 even with the 0.25 added after point
  // 700, so it remains a valid share of 1.
  for (int i = 0; i < 900; ++i) {
    TelemetryHistory::Point p;
    p.t = kNow - std::chrono::seconds(2 * (900 - i));
    p.cpu = 0.35 + 0.3 * std::sin(i / 40.0) + (i > 700 ? 0.25 : 0);
    p.gpu = 0.1 + 0.05 * std::cos(i / 25.0);
    p.ane = 0;
    d.history.push_back(p);
  }
  // The spoken load comes from the newest point. 0.125 is 12.5 percent and is read as 13, which
  // pins the rounding of a half upwards. The GPU keeps its computed last value, about 0.092, read
  // as 9.
  d.history.back().cpu = 0.125;
  DeviceReliabilitySnapshot reliability;
  reliability.score = 0.874;
  reliability.uptime7dPct = 97;
  reliability.goldenPasses = 2;
  reliability.checksNeeded = 1;
  d.reliability = reliability;
  // Newest first, 400 s apart, with a 5 s offset that keeps ages off exact minute and hour
  // borders. Entry 1 is 405 s old, entry 18 is 7205 s old.
  for (int i = 0; i < 25; ++i) {
    ActivityLog::Entry entry;
    entry.at = kNow - std::chrono::seconds(i * 400 + 5);
    entry.kind = i == 1 ? ActivityLog::Kind::failed : ActivityLog::Kind::completed;
    entry.message = "Activity line " + std::to_string(i);
    d.activity.push_back(entry);
  }
  d.activity.resize(20);  // as the bridge publishes them
  EarningsSummary earnings;
  earnings.todayUSD = *Decimal::parse("1.23");
  earnings.last7USD = *Decimal::parse("3");
  d.earnings = earnings;
  d.jobsToday = "3";
  d.unpaidJobsToday = 2;
  d.avgJobDuration = "42s";
  // These figures are finer than what is shown: 0.456 becomes "$0.46", 12.4 becomes "12 W", 1.234
  // becomes "1.23 kWh" and the rate 0.4 becomes "$0.400/kWh".
  d.energy.hasTariff = true;
  d.energy.timeOfUse = true;
  d.energy.costTodayUSD = 0.456;
  d.energy.marginalWatts = 12.4;
  d.energy.liveWatts = 31;
  d.energy.isMeasured = true;
  d.energy.attributableKWh7 = 1.234;
  d.energy.costUSD7 = 4.5;
  d.energy.currentRateUSDPerKWh = 0.4;
  return d;
}

// Takes the data by value and freezes it behind a shared pointer to const. A test can go on
// editing its own `PageData`; the page sees the edits only with the next `showSnapshot`.
ShellSnapshot snapshotOf(PageData data) {
  ShellSnapshot snapshot;
  snapshot.pages = std::make_shared<const PageData>(std::move(data));
  return snapshot;
}

class PagesTest : public ::testing::Test {
 protected:
  // Qt needs a QApplication before the first widget is built. The call creates it for the first
  // test and finds the same one again for later tests.
  void SetUp() override { testing::offscreenApp(); }

  // The page gets its data before it is shown, and the events are run so that showing and layout
  // are done when the caller looks at it. The hooks count calls in this fixture, so the page must
  // not outlive the test.
  std::unique_ptr<DashboardPage> dashboard(const PageData& data) {
    auto page = std::make_unique<DashboardPage>(
        nullptr, DashboardPage::Hooks{[this] { ++pauses_; }, [this] { ++earningsLoads_; }, [this] { ++consumed_; }});
    page->resize(1040, 1500);
    page->showSnapshot(snapshotOf(data));
    page->show();
    QCoreApplication::processEvents();
    return page;
  }

  // GoogleTest builds a new fixture for each test, so these counts start at 0 every time.
  int pauses_ = 0;
  int earningsLoads_ = 0;
  int consumed_ = 0;
  int settingsOpened_ = 0;
  std::vector<std::string> opened_;
};

// Walks the full page from top to bottom against the figures of `busyComputer`, then tries the
// pause button and the banner. `texts` is read once at the start, so it describes the page before
// any click.
TEST_F(PagesTest, DashboardOfABusyComputer) {
  auto page = dashboard(busyComputer());
  EXPECT_EQ(earningsLoads_, 1) << "coming on screen reloads the earnings";
  const QStringList texts = visibleTexts(*page);

  EXPECT_TRUE(named<QWidget>(*page, "verifyBanner")->isVisibleTo(page.get()));
  EXPECT_TRUE(texts.contains(QStringLiteral("Verify your email before your first payout")));
  EXPECT_EQ(named(*page, "headline")->text(), QStringLiteral("Your computer is running work."));
  EXPECT_EQ(named(*page, "heroEmail")->text(), QStringLiteral("owner@example.com"));
  EXPECT_EQ(page->heroDot()->tint(), TV::positive);
  EXPECT_EQ(page->pauseButton()->text(), QStringLiteral("Pause"));
  EXPECT_TRUE(page->pauseButton()->isEnabled());

  // Today strip and its spoken labels.
  EXPECT_TRUE(texts.contains(QStringLiteral("$1.23")));
  EXPECT_TRUE(texts.contains(QStringLiteral("+2 unpaid test")));
  // Tiles are numbered from 0, so this is the second one. Its spoken name joins caption, value and
  // the note on unpaid jobs into one phrase.
  EXPECT_EQ(named<QWidget>(*page, "todayTile1")->accessibleName(), QStringLiteral("Paid Jobs: 3, +2 unpaid test"));
  EXPECT_EQ(named<QWidget>(*page, "todayTile2")->accessibleName(), QStringLiteral("Avg Time: 42s"));
  EXPECT_TRUE(named<QWidget>(*page, "powerTile")->isVisibleTo(page.get()));
  EXPECT_EQ(named(*page, "powerCost")->text(), QStringLiteral("$0.46"));
  EXPECT_EQ(named(*page, "powerWatts")->text(), QStringLiteral("12 W from jobs now"));
  EXPECT_FALSE(named(*page, "powerNote")->isVisibleTo(page.get())) << "measured power needs no note";
  EXPECT_EQ(named<QWidget>(*page, "powerTile")->accessibleName(), QStringLiteral("Power today: $0.46"));
  EXPECT_EQ(named<QWidget>(*page, "powerTile")->accessibleDescription(), QStringLiteral("12 watts from jobs now"));

  // Reliability.
  EXPECT_EQ(named(*page, "score")->text(), QStringLiteral("87"));
  EXPECT_EQ(named(*page, "band")->text(), QStringLiteral("Excellent"));
  EXPECT_EQ(named(*page, "uptime")->text(), QStringLiteral("97%"));
  EXPECT_EQ(named(*page, "checks")->text(), QStringLiteral("2"));
  EXPECT_EQ(named(*page, "payoutIcon")->accessibleName(), QStringLiteral("hourglass"));
  // The count in the sentence is `checksNeeded`, 1 here, which also takes the singular "check".
  EXPECT_EQ(named(*page, "payoutNote")->text(),
            QStringLiteral("Payouts unlock after 1 more verification check. Keep this computer online \u2014 checks "
                           "arrive automatically."));

  // Utilisation, temperature and this computer.
  EXPECT_TRUE(named<QWidget>(*page, "utilizationCard")->isVisibleTo(page.get()));
  EXPECT_EQ(page->sparkline(0)->pointCount(), 900u);
  EXPECT_EQ(page->sparkline(0)->parentWidget()->accessibleName(), QStringLiteral("CPU utilization 13 percent"));
  EXPECT_EQ(page->sparkline(1)->parentWidget()->accessibleName(), QStringLiteral("GPU utilization 9 percent"));
  EXPECT_EQ(named(*page, "thermal")->text(), QStringLiteral("Temperature: warm"));
  EXPECT_EQ(named(*page, "summary")->text(),
            QStringLiteral("AMD Ryzen 7 7840U \u00B7 32 GB memory \u00B7 2 media engines"));

  // Three jobs: three rows, two rules; the 20 newest activity lines.
  EXPECT_EQ(named(*page, "activeEyebrow")->text(), QStringLiteral("ACTIVE \u00B7 3"));
  EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("taskRow")).size(), 3);
  EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("taskRule")).size(), 2);
  EXPECT_TRUE(texts.contains(QStringLiteral("7c1f3a90")));
  EXPECT_TRUE(texts.contains(QStringLiteral("b2e4")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Image upscale")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Urgent")));
  const auto messages = page->findChildren<QLabel*>(QStringLiteral("activityMessage"));
  ASSERT_EQ(messages.size(), 20);
  EXPECT_EQ(messages.front()->text(), QStringLiteral("Activity line 0"));
  // Ages are cut down, not rounded: 5 s is "just now", 405 s is 6.75 minutes and reads "6m ago",
  // and 7205 s is just past two hours and reads "2h ago".
  EXPECT_TRUE(texts.contains(QStringLiteral("just now")));
  EXPECT_TRUE(texts.contains(QStringLiteral("6m ago")));
  EXPECT_TRUE(texts.contains(QStringLiteral("2h ago")));
  capture("pages", *page, "dashboard-busy");

  QTest::mouseClick(page->pauseButton(), Qt::LeftButton);
  EXPECT_EQ(pauses_, 1);
  // The banner's close hides it for this page only.
  QTest::mouseClick(named<QPushButton>(*page, "closeBanner"), Qt::LeftButton);
  EXPECT_FALSE(named<QWidget>(*page, "verifyBanner")->isVisibleTo(page.get()));
  // The same data once more: a new snapshot must not bring back a banner the owner has closed,
  // although the address is still unverified.
  page->showSnapshot(snapshotOf(busyComputer()));
  EXPECT_FALSE(named<QWidget>(*page, "verifyBanner")->isVisibleTo(page.get()));
  // The temporary page lives until the check has been evaluated, which is long enough to ask
  // whether its banner is on screen.
  EXPECT_TRUE(named<QWidget>(*dashboard(busyComputer()), "verifyBanner")->isVisible()) << "a new page shows it again";
}

// Starts from a `PageData` with almost nothing set, so each part has to choose between a
// placeholder text and hiding. The same page then gets two more states, which also checks that old
// texts and colours are replaced.
TEST_F(PagesTest, DashboardBeforeAnythingIsKnown) {
  PageData d;
  d.now = kNow;
  d.status = ConnectionStatus::disconnected;
  d.availability.state = AvailabilityState::ready;
  d.idleOnlyMode = true;
  auto page = dashboard(d);
  const QStringList texts = visibleTexts(*page);
  EXPECT_FALSE(named<QWidget>(*page, "verifyBanner")->isVisibleTo(page.get())) << "signed out";
  EXPECT_FALSE(named(*page, "heroEmail")->isVisibleTo(page.get()));
  EXPECT_EQ(named(*page, "headline")->text(), QStringLiteral("Offline or asleep."));
  EXPECT_EQ(page->heroDot()->tint(), TV::silver3);
  EXPECT_FALSE(page->pauseButton()->isEnabled());
  // The two placeholders are different characters: an em dash for missing earnings here, an en
  // dash for the missing average time in the next check.
  EXPECT_TRUE(texts.contains(QStringLiteral("\u2014"))) << "no earnings summary";
  EXPECT_TRUE(texts.contains(QStringLiteral("\u2013"))) << "no average time";
  // Passes when the caption was never built as well as when it is built but hidden. The null test
  // comes first because `named` may find nothing.
  EXPECT_FALSE(named(*page, "paidCaption") && named(*page, "paidCaption")->isVisibleTo(page.get()));
  EXPECT_FALSE(named<QWidget>(*page, "powerTile")->isVisibleTo(page.get())) << "no tariff: three tiles";
  EXPECT_TRUE(texts.contains(QStringLiteral(
      "Building your score. It appears after this computer finishes its first jobs \u2014 keep the app running to "
      "climb faster.")));
  EXPECT_FALSE(named<QWidget>(*page, "utilizationCard")->isVisibleTo(page.get()));
  EXPECT_FALSE(named<QWidget>(*page, "thisComputerCard")->isVisibleTo(page.get()));
  EXPECT_EQ(named(*page, "activeEyebrow")->text(), QStringLiteral("ACTIVE \u00B7 0"));
  EXPECT_EQ(named(*page, "noTasks")->text(),
            QStringLiteral("Waiting for work. New jobs arrive when your computer is idle and on power."));
  EXPECT_TRUE(texts.contains(
      QStringLiteral("Nothing yet. You'll see a feed of what your computer has been doing here.")));
  capture("pages", *page, "dashboard-empty");

  // Paused by the owner, then enrolling.
  d.status = ConnectionStatus::paused;
  d.pauseReason = "Paused by you";
  page->showSnapshot(snapshotOf(d));
  // The reason "Paused by you" is put after the dash with a small first letter and closed with a
  // full stop.
  EXPECT_EQ(named(*page, "headline")->text(), QStringLiteral("Paused \u2014 paused by you."));
  EXPECT_EQ(page->pauseButton()->text(), QStringLiteral("Resume"));
  // `pauseReason` is still set from the step before; the dot and the button follow the status
  // alone.
  d.status = ConnectionStatus::enrolling;
  page->showSnapshot(snapshotOf(d));
  EXPECT_EQ(page->heroDot()->tint(), TV::blue);
  EXPECT_TRUE(page->heroDot()->pulsing());
  EXPECT_FALSE(page->pauseButton()->isEnabled());
}

// Takes one tile through three cases: no `liveWatts` means no reading, `liveWatts` without
// `isMeasured` means an estimate, and both together mean a measured figure. Only the first
// replaces the cost with a dash, since a cost of 0 is a real value in the last.
TEST_F(PagesTest, PowerTileSaysWhenThereIsNoReading) {
  PageData d = busyComputer();
  d.energy.liveWatts.reset();
  d.energy.isMeasured = false;
  d.energy.costTodayUSD = 0;
  d.energy.marginalWatts = 0;
  auto page = dashboard(d);
  EXPECT_EQ(named(*page, "powerCost")->text(), QStringLiteral("\u2014")) << "no reading is not zero";
  EXPECT_FALSE(named(*page, "powerWatts")->isVisibleTo(page.get()));
  EXPECT_EQ(named(*page, "powerNote")->text(), QStringLiteral("No power reading on this computer"));
  capture("pages", *named<QWidget>(*page, "powerTile"), "dashboard-power-no-reading");

  // Estimated from the chip: the figures, and a note that they are estimates.
  d.energy.liveWatts = 30;
  d.energy.marginalWatts = 20;
  d.energy.costTodayUSD = 0.02;
  page->showSnapshot(snapshotOf(d));
  EXPECT_EQ(named(*page, "powerCost")->text(), QStringLiteral("$0.02"));
  EXPECT_EQ(named(*page, "powerWatts")->text(), QStringLiteral("20 W from jobs now"));
  EXPECT_EQ(named(*page, "powerNote")->text(), QStringLiteral("Estimated: no power sensor readable here"));
  // A tariff and no job today: "$0.00", no watts line.
  d.energy = EnergyFigures{};
  d.energy.hasTariff = true;
  d.energy.liveWatts = 20;
  d.energy.isMeasured = true;
  page->showSnapshot(snapshotOf(d));
  EXPECT_EQ(named(*page, "powerCost")->text(), QStringLiteral("$0.00"));
  EXPECT_FALSE(named(*page, "powerWatts")->isVisibleTo(page.get()));
  // The spoken description carries the watts line, so it is empty when that line is hidden.
  EXPECT_TRUE(named<QWidget>(*page, "powerTile")->accessibleDescription().isEmpty());
}

// The sheet has two ways in: the button in the banner, and the `promptEmailVerification` flag in a
// snapshot. `verifySheet()` is null while no sheet is open.
TEST_F(PagesTest, VerificationPromptOpensTheSheetOnce) {
  PageData d = busyComputer();
  auto page = dashboard(d);
  EXPECT_EQ(page->verifySheet(), nullptr);
  QTest::mouseClick(named<QPushButton>(*page, "enterCode"), Qt::LeftButton);
  // An ASSERT, because the next line uses the pointer and would crash on null.
  ASSERT_NE(page->verifySheet(), nullptr);
  page->verifySheet()->finish();
  // The events have to run after `finish()` before the page is asked whether the sheet is gone.
  QCoreApplication::processEvents();
  EXPECT_EQ(page->verifySheet(), nullptr);

  d.promptEmailVerification = true;
  page->showSnapshot(snapshotOf(d));
  ASSERT_NE(page->verifySheet(), nullptr);
  // Opening by the flag reports back once through the third hook, so that whoever set the flag can
  // clear it.
  EXPECT_EQ(consumed_, 1);
  // Snapshots may arrive with the flag still true. Acting on each of them would report the same
  // request again, so the count has to stay at 1.
  page->showSnapshot(snapshotOf(d));  // the flag has not come back false yet
  EXPECT_EQ(consumed_, 1);
  page->verifySheet()->finish();
  QCoreApplication::processEvents();
}

// Follows one page from no earnings data, through a full summary, to three states of its
// electricity card. Each step edits `d` and shows it again, so values not touched carry over from
// the step before.
TEST_F(PagesTest, EarningsReservedThenPopulated) {
  EarningsPage page(nullptr, {[this] { ++earningsLoads_; },
                              [this](const std::string& url) { opened_.push_back(url); },
                              [this] { ++settingsOpened_; }});
  page.resize(1040, 1300);
  PageData d = busyComputer();
  // A missing summary, not one full of zeros, is what puts the page in its reserved state.
  d.earnings.reset();
  page.showSnapshot(snapshotOf(d));
  page.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(earningsLoads_, 1);
  EXPECT_TRUE(page.reserved());
  QStringList texts = visibleTexts(page);
  EXPECT_TRUE(texts.contains(QStringLiteral("Track completed work and payouts.")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Steady weekly payouts.")));
  EXPECT_EQ(texts.count(QStringLiteral("$ \u2014")), 4);
  EXPECT_TRUE(texts.contains(QStringLiteral("Weekly, every Monday")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Your daily earnings will chart here.")));
  EXPECT_TRUE(texts.contains(QStringLiteral("No payouts yet")));
  EXPECT_EQ(page.afterElectricity(), nullptr);
  QTest::mouseClick(named<QPushButton>(page, "seePricing"), Qt::LeftButton);
  // The link goes through the hook, so the test records the address and no browser opens.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tolvane.net/pricing"});
  capture("pages", page, "earnings-reserved");

  EarningsSummary summary;
  summary.todayUSD = *Decimal::parse("1.5");
  summary.last7USD = *Decimal::parse("3");
  summary.payableUSD = *Decimal::parse("12.5");
  summary.pendingUSD = *Decimal::parse("99");
  summary.heldUSD = *Decimal::parse("0.01");
  summary.payoutHoldReason = "provider_agreement";
  summary.lifetimeUSD = *Decimal::parse("123.45");
  // Takes a number of days, not weeks: 0 is March 2, 7 is March 9 and 14 is March 16.
  const auto week = [](int day) { return Instant::fromUnixSeconds(1772409600 + 86400.0 * day); };  // 2026-03-02
  // Three kinds of status: a plain one; one in mixed case that still has to be recognised and
  // reads "ROLLED FORWARD"; and one whose label is the status itself, with spaces for underscores
  // and in capitals.
  summary.payouts = {PayoutRow{"p3", week(14), *Decimal::parse("40"), "paid"},
                     PayoutRow{"p2", week(7), *Decimal::parse("12.5"), "Skipped_Below_Minimum"},
                     PayoutRow{"p1", week(0), *Decimal::parse("7"), "held_for_tax_review"}};
  d.earnings = summary;
  page.showSnapshot(snapshotOf(d));
  QCoreApplication::processEvents();
  EXPECT_FALSE(page.reserved());
  texts = visibleTexts(page);
  for (const char* text : {"$1.50", "$3.00", "$12.50", "$123.45", "PAID", "ROLLED FORWARD", "HELD FOR TAX REVIEW",
                           "Mar 16", "Mar 2", "$40.00", "Rolling 7-day total"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }
  // The summary does hold 99 as pending, so this fails if the page starts to show that field.
  EXPECT_FALSE(texts.contains(QStringLiteral("$99.00"))) << "pending is not shown";
  EXPECT_TRUE(named(page, "holdNotice")->text().startsWith(
      QStringLiteral("$0.01 is on hold until you accept the Provider Agreement")));
  EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("payoutRow")).size(), 3);
  EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("payoutRule")).size(), 2);

  // After electricity: $3.00 earned, $4.50 of power.
  ui::AfterElectricityCard* card = page.afterElectricity();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->populated());
  // The two amounts use different signs: the power cost has the typographic minus U+2212, the net
  // result 3.00 - 4.50 = -1.50 a plain hyphen. A search for the wrong one finds nothing.
  EXPECT_TRUE(texts.contains(QStringLiteral("\u2212$4.50")));
  EXPECT_TRUE(texts.contains(QStringLiteral("-$1.50")));
  // The closing words about the hour belong to `timeOfUse`, which `busyComputer` sets.
  EXPECT_EQ(named(*card, "rateSentence")->text(),
            QStringLiteral("1.23 kWh of extra draw over the last 7 days, priced at your current rate of $0.400/kWh "
                           "\u2014 which varies by hour on your plan."));
  EXPECT_TRUE(named(*card, "powerNote")->text().startsWith(QStringLiteral("Power is measured on this computer")));
  QTest::mouseClick(named<QPushButton>(*card, "editRate"), Qt::LeftButton);
  EXPECT_EQ(settingsOpened_, 1);
  capture("pages", page, "earnings");

  // Without a tariff the card invites the owner to set one.
  d.energy.hasTariff = false;
  page.showSnapshot(snapshotOf(d));
  QCoreApplication::processEvents();
  // The card is fetched anew after each snapshot, so the test doesn't rely on the page keeping the
  // same card object.
  card = page.afterElectricity();
  EXPECT_FALSE(card->populated());
  EXPECT_EQ(named<QPushButton>(*card, "editRate")->text(), QStringLiteral("Set up electricity costs"));
  QTest::mouseClick(named<QPushButton>(*card, "editRate"), Qt::LeftButton);
  EXPECT_EQ(settingsOpened_, 2);

  // A stored rate before any job has drawn power: the card shows that rate
  // and offers to change it, it does not ask for one.
  d.energy.hasTariff = true;
  // Against the populated case only this value differs. `costUSD7` is still 4.5, so it is the
  // energy drawn by jobs that decides whether the card has figures to show.
  d.energy.attributableKWh7 = 0;
  page.showSnapshot(snapshotOf(d));
  QCoreApplication::processEvents();
  card = page.afterElectricity();
  EXPECT_FALSE(card->populated());
  ASSERT_NE(named(*card, "storedRate"), nullptr);
  EXPECT_TRUE(named(*card, "storedRate")->text().startsWith(QStringLiteral("Your current rate is $0.400/kWh")));
  EXPECT_EQ(named<QPushButton>(*card, "editRate")->text(), QStringLiteral("Change my electricity rate"));
  capture("pages", *card, "earnings-after-electricity-stored-rate");
}

// Sets the ring progress and the logo's reveal values by hand, so the drawing figures can be
// compared without waiting for an animation.
TEST_F(PagesTest, StatusDotAndAnimatedLogo) {
  ui::Dot still(TV::positive, 6, false, nullptr);
  EXPECT_EQ(still.size(), QSize(14, 14)) << "2.2 x 6 = 13.2, rounded up to whole pixels";
  still.show();
  EXPECT_FALSE(still.animating());
  ui::Dot pulsing(TV::blue, 10, true, nullptr);
  // Before any progress is set the ring is already at its start: as wide as the dot, at opacity
  // 0.6.
  EXPECT_EQ(pulsing.ringDiameter(), 10);
  EXPECT_DOUBLE_EQ(pulsing.ringOpacity(), 0.6);
  pulsing.show();
  EXPECT_TRUE(pulsing.animating());
  pulsing.setRingProgress(0);
  EXPECT_DOUBLE_EQ(pulsing.ringDiameter(), 10);
  EXPECT_DOUBLE_EQ(pulsing.ringOpacity(), 0.6);
  // At the end of a pulse the ring is 2.2 times the dot, 2.2 x 10 = 22, and has faded out
  // completely.
  pulsing.setRingProgress(1);
  EXPECT_DOUBLE_EQ(pulsing.ringDiameter(), 22);
  EXPECT_DOUBLE_EQ(pulsing.ringOpacity(), 0);
  // Set to pulse after it was shown: the ring stays still until shown anew.
  still.set(TV::blue, true);
  EXPECT_FALSE(still.animating());

  // Three of four parts revealed give a progress of 3 / 4 = 0.75. The scale runs from 0.85 to 1,
  // so it stands at 0.85 + 0.15 x 0.75 = 0.9625, and the opacity equals the progress.
  ui::AnimatedNetworkLogo logo(64, {1, 1, 1, 0}, nullptr);
  EXPECT_DOUBLE_EQ(logo.progress(), 0.75);
  EXPECT_DOUBLE_EQ(logo.scale(), 0.9625);
  EXPECT_DOUBLE_EQ(logo.opacity(), 0.75);
  EXPECT_EQ(logo.glowOpacity(), 0);
  // Values above 1 must not push the logo past its full size and opacity; the glow ends at 0.45.
  logo.setReveal({2, 2, 2, 1});
  EXPECT_EQ(logo.scale(), 1);
  EXPECT_EQ(logo.opacity(), 1);
  EXPECT_DOUBLE_EQ(logo.glowOpacity(), 0.45);
  // Values below 0 stop at the other end: the smallest scale, 0.85, and nothing visible.
  logo.setReveal({-1, -1, 0, 0});
  EXPECT_DOUBLE_EQ(logo.scale(), 0.85);
  EXPECT_EQ(logo.opacity(), 0);
  logo.setReveal({1, 1, 1, 1});
  capture("pages", logo, "animated-logo");
}

}  // namespace pages_test
}  // namespace tolvane
