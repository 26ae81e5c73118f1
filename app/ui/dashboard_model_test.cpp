/*
 * Calls the display rules directly on hand-built state and compares the resulting texts, colours
 * and points with exact values, so no widget or window is needed. Several tests build one state up
 * step by step, which makes the order of their statements part of the test: a later expectation
 * relies on what the earlier lines set. Others run a table of cases through one loop, and the
 * tables sit on the edges where a rule changes its answer, such as a score just below a band or an
 * age just short of an hour.
 */
#include "app/ui/dashboard_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane {
namespace dashboard_model_test {

using namespace DashboardModel;
using namespace std::chrono_literals;

// The UTF-8 bytes of the em dash, written as escapes so that the expected texts do not depend on
// the encoding of the source file.
const std::string kEmDash = "\xE2\x80\x94";

TEST(DashboardModelTest, HeroSentenceByStatus) {
  PageData data;
  struct Case {
    ConnectionStatus status;
    bool running;
    std::optional<std::string> pauseReason;
    std::string sentence;
  };
  const Case cases[] = {
      {ConnectionStatus::disconnected, false, std::nullopt, "Offline or asleep."},
      {ConnectionStatus::enrolling, false, std::nullopt, "Connecting to the network\xE2\x80\xA6"},
      {ConnectionStatus::reconnecting, false, std::nullopt, "Reconnecting\xE2\x80\xA6"},
      {ConnectionStatus::connected, true, std::nullopt, "Your computer is running work."},
      {ConnectionStatus::connected, false, std::nullopt, "Ready when you are"},
      {ConnectionStatus::paused, false, std::nullopt, "Paused."},
      {ConnectionStatus::paused, false, "Paused by you", "Paused " + kEmDash + " paused by you."},
  };
  // One PageData serves the whole table, so status, pause reason and tasks are set again on each
  // pass. Without the clear() the task of the "running work" row would carry over, and the
  // connected row after it would no longer fall back to the availability reason.
  for (const Case& c : cases) {
    data.status = c.status;
    data.pauseReason = c.pauseReason;
    data.activeTasks.clear();
    if (c.running) data.activeTasks.push_back(TaskAssignment{});
    // The reason is present for each status, yet just the connected row without a task shows it,
    // which proves that the other sentences ignore it.
    data.availability.reason = "Ready when you are";
    EXPECT_EQ(statusSentence(data), c.sentence);
  }
  data.status = ConnectionStatus::connected;
  data.availability.reason = "";
  EXPECT_EQ(statusSentence(data), "") << "an empty reason stays empty";
}

TEST(DashboardModelTest, BannerTilesAndTheirSpokenLabels) {
  PageData data;
  // A default PageData has no session and an unverified email. The steps below show that the
  // banner needs all three: a session, an email not yet verified and no dismissal.
  EXPECT_FALSE(bannerShown(data, false)) << "signed out";
  data.hasSession = true;
  EXPECT_TRUE(bannerShown(data, false));
  EXPECT_FALSE(bannerShown(data, true));
  data.emailVerified = true;
  EXPECT_FALSE(bannerShown(data, false));

  EXPECT_EQ(earningsToday(data), kEmDash);
  data.earnings = EarningsSummary{};
  data.earnings->todayUSD = *Decimal::parse("1.23");
  EXPECT_EQ(earningsToday(data), "$1.23");
  // This tests that there is no caption at all, which lets the page hide the line instead of
  // showing "+0".
  EXPECT_FALSE(unpaidCaption(0));
  EXPECT_EQ(unpaidCaption(1), "+1 unpaid test");
  EXPECT_EQ(tileAccessibleLabel("PAID JOBS", "3", unpaidCaption(2)), "Paid Jobs: 3, +2 unpaid test");
  EXPECT_EQ(tileAccessibleLabel("AVG TIME", "4s", std::nullopt), "Avg Time: 4s");
  EXPECT_EQ(capitalizeWords("EARNED (7 DAYS)"), "Earned (7 Days)");
  EXPECT_EQ(capitalizeWords("LAST 7 DAYS"), "Last 7 Days");
}

// The expected points follow from x = i * width / (n - 1) and y = (1 - value) * height. The single
// value 0.25 at height 56 gives y = 0.75 * 56 = 42, repeated at both edges so that a line can be
// drawn.
TEST(DashboardModelTest, SparklineGeometry) {
  EXPECT_TRUE(normalizedPoints({}, 100, 56).empty());
  EXPECT_EQ(normalizedPoints({0.25}, 100, 56), (std::vector<ChartPoint>{{0, 42}, {100, 42}}));
  // Four values over width 90 lie 30 apart. After clamping they are 0, 1, 0 and 0.5, so at height
  // 10 the y values are 10, 0, 10 and 5.
  EXPECT_EQ(normalizedPoints({-0.2, 1.4, std::nan(""), 0.5}, 90, 10),
            (std::vector<ChartPoint>{{0, 10}, {30, 0}, {60, 10}, {90, 5}}));
  EXPECT_EQ(percent({}), 0);
  // The last element counts, as it is the newest. 0.125 is 12.5 percent exactly and the half
  // rounds up to 13, where half-even rounding would give 12.
  EXPECT_EQ(percent({0.3, 0.125}), 13);
  EXPECT_EQ(percent({1.4}), 140) << "not clamped";
  EXPECT_EQ(thermal(std::nullopt).text, kEmDash);
  EXPECT_EQ(thermal(std::nullopt).tint, TV::text3);
  LiveTelemetry hot;
  hot.thermal = ThermalState::serious;
  EXPECT_EQ(thermal(hot).text, "hot " + kEmDash + " auto-paused");
  EXPECT_EQ(thermal(hot).tint, TV::blue);
  hot.thermal = ThermalState::critical;
  EXPECT_EQ(thermal(hot).tint, TV::negative);
}

TEST(DashboardModelTest, PowerTileTexts) {
  EXPECT_EQ(dollars2(0.456), "$0.46");
  EXPECT_EQ(dollars2(0), "$0.00");
  EXPECT_FALSE(jobWattsLine(0));
  EXPECT_EQ(jobWattsLine(12.4), "12 W from jobs now");
}

TEST(DashboardModelTest, ReliabilityBandsAndPayoutSentence) {
  struct BandCase {
    double score;
    long long number;
    std::string_view label;
  };
  // The number is rounded but the band is chosen from the raw score. 0.8499 therefore shows 85 and
  // is still "Good", and 0.4999 shows 50 and is still "At risk", while exactly 0.5 is "Building".
  for (const BandCase& c : {BandCase{0.85, 85, "Excellent"}, BandCase{0.8499, 85, "Good"},
                            BandCase{0.4999, 50, "At risk"}, BandCase{0.874, 87, "Excellent"},
                            BandCase{0.5, 50, "Building"}}) {
    EXPECT_EQ(scoreNumber(c.score), c.number) << c.score;
    EXPECT_EQ(band(c.score).label, c.label) << c.score;
  }
  const std::string qualifies = "This computer qualifies for payouts.";
  const std::string onHold = "Payouts are on hold while this computer re-verifies. Keep it online " + kEmDash +
                             " passing checks restores standing automatically.";
  const std::string fallback = "Payouts unlock once this computer passes a few more verification checks. Keep it online " +
                               kEmDash + " they arrive automatically.";
  struct Case {
    double score;
    std::int64_t passes;
    bool frozen;
    std::optional<bool> verdict;
    std::optional<std::int64_t> needed;
    std::string note;
    bool seal;
  };
  // Without a server verdict the local figures decide: a score of 0.6 with 3 passes qualifies, 0.9
  // with 2 does not. A verdict of false overrides even 0.95 with 10 passes. A missing or zero
  // count of needed checks gives the general sentence. In the last row the freeze decides the note
  // while the verdict decides the seal.
  const Case cases[] = {
      {0.6, 3, false, std::nullopt, std::nullopt, qualifies, true},
      {0.9, 2, false, std::nullopt, 1,
       "Payouts unlock after 1 more verification check. Keep this computer online " + kEmDash +
           " checks arrive automatically.",
       false},
      {0.9, 2, false, std::nullopt, 2,
       "Payouts unlock after 2 more verification checks. Keep this computer online " + kEmDash +
           " checks arrive automatically.",
       false},
      {0.95, 10, false, false, std::nullopt, fallback, false},
      {0.95, 10, false, false, 0, fallback, false},
      {0.9, 5, true, std::nullopt, std::nullopt, onHold, false},
      {0.9, 5, true, true, std::nullopt, onHold, true},
  };
  for (const Case& c : cases) {
    DeviceReliabilitySnapshot s;
    s.score = c.score;
    s.goldenPasses = c.passes;
    s.payoutFrozen = c.frozen;
    s.serverMeetsPayoutGate = c.verdict;
    s.checksNeeded = c.needed;
    EXPECT_EQ(payoutGateNote(s), c.note) << c.score << " " << c.passes;
    EXPECT_EQ(showsSeal(s), c.seal) << c.score << " " << c.passes;
  }
}

TEST(DashboardModelTest, ThisComputerTasksAndActivity) {
  EXPECT_EQ(humanizedMacSummary(std::nullopt), kEmDash);
  // Only what the computer has is named: no GPU or media engine it lacks, no
  // Neural Engine at all.
  CapabilityProfile profile;
  profile.chip = "AMD EPYC";
  profile.memoryGB = 16;
  profile.cpu.logical = 8;
  EXPECT_EQ(humanizedMacSummary(profile), "AMD EPYC \xC2\xB7 16 GB memory \xC2\xB7 8 CPU threads");
  profile.gpu.cores = 8;
  profile.ane.available = true;
  profile.ane.tops = 11.0;
  profile.media.engines = 2;
  EXPECT_EQ(humanizedMacSummary(profile),
            "AMD EPYC \xC2\xB7 16 GB memory \xC2\xB7 8 CPU threads \xC2\xB7 8-core GPU \xC2\xB7 2 media engines");

  AvailabilitySnapshot ready;
  ready.state = AvailabilityState::ready;
  EXPECT_EQ(emptyActiveTasksMessage(ready, true),
            "Waiting for work. New jobs arrive when your computer is idle and on power.");
  EXPECT_EQ(emptyActiveTasksMessage(ready, false),
            "Waiting for work. Balanced mode accepts jobs when your computer has room.");
  // For these states the engine's reason must come through unchanged, whatever the text says.
  for (auto state : {AvailabilityState::highUserLoad, AvailabilityState::diskUnencrypted,
                     AvailabilityState::sensitiveStorageUnprotected}) {
    AvailabilitySnapshot verbatim;
    verbatim.state = state;
    verbatim.reason = "The reason as the engine gave it";
    EXPECT_EQ(emptyActiveTasksMessage(verbatim, false), verbatim.reason);
  }
  EXPECT_EQ(shortTaskId("0123456789abcdef0123456789abcdef0123"), "01234567");
  EXPECT_EQ(shortTaskId("abcde"), "abcde");

  const exec::WallTime now = std::chrono::system_clock::now();
  struct Age {
    exec::Duration age;
    std::string text;
  };
  // Ages are cut down, not rounded: 3599 seconds is 59 whole minutes. Anything under ten seconds
  // is "just now", and so is a negative age, which a clock set back can produce. Hours are the
  // largest unit, so three days read "72h ago".
  for (const Age& a : {Age{9900ms, "just now"}, Age{-5s, "just now"}, Age{10s, "10s ago"}, Age{42s, "42s ago"},
                       Age{3599s, "59m ago"}, Age{3600s, "1h ago"}, Age{72h, "72h ago"}}) {
    EXPECT_EQ(relativeTime(now - a.age, now), a.text);
  }
  EXPECT_EQ(activityTint(ActivityLog::Kind::failed), TV::negative);
  EXPECT_EQ(activityTint(ActivityLog::Kind::disconnected), TV::negative);
  EXPECT_EQ(activityTint(ActivityLog::Kind::info), TV::text2);
}

TEST(DashboardModelTest, EarningsTexts) {
  EXPECT_EQ(currency(*Decimal::parse("12.5"), "en_US"), "$12.50");
  EXPECT_EQ(currency(Decimal(-3), "en_US"), "-$3.00");
  EXPECT_EQ(currency(*Decimal::parse("0.125"), "en_US"), "$0.12") << "half-even";
  EXPECT_EQ(currency(1234.5, "de_DE"), "1.234,50\xC2\xA0$");
  // Noon UTC keeps the date at 2 March in local time zones from UTC-12 up to just below UTC+12, so
  // the result does not hang on where the test runs.
  EXPECT_EQ(payoutDate(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + 12h, "en_US"), "Mar 2");

  struct Status {
    std::string_view status;
    std::string label;
  };
  // Statuses match whatever their case. "held_for_tax_review" comes out as its own words, upper
  // case with spaces for the underscores, and an empty status stays empty.
  for (const Status& s : {Status{"paid", "PAID"}, Status{"PAID", "PAID"}, Status{"Paying_Out", "ON THE WAY"},
                          Status{"payout_failed", "NEEDS ATTENTION"}, Status{"needs_review", "UNDER REVIEW"},
                          Status{"skipped_not_payable", "HELD"}, Status{"skipped_agreement_pending", "ACCEPT AGREEMENT"},
                          Status{"skipped_below_minimum", "ROLLED FORWARD"}, Status{"skipped_no_stripe", "SET UP PAYOUTS"},
                          Status{"held_for_tax_review", "HELD FOR TAX REVIEW"}, Status{"", ""}}) {
    EXPECT_EQ(payoutStatus(s.status), s.label) << s.status;
  }

  EarningsSummary summary;
  summary.heldUSD = *Decimal::parse("0.01");
  summary.payoutHoldReason = "provider_agreement";
  // rfind(text, 0) == 0 means "starts with", so the rest of the notice can be reworded without
  // breaking the test.
  EXPECT_EQ(holdNotice(summary, "en_US").rfind("$0.01 is on hold until you accept the Provider Agreement", 0), 0u);
  // Unlike the payout status, the hold reason is compared with its case: this spelling is not
  // recognised and gets the general notice.
  summary.payoutHoldReason = "Provider_Agreement";
  EXPECT_EQ(holdNotice(summary, "en_US").rfind("$0.01 is on hold until this computer qualifies for payouts", 0), 0u);
}

TEST(DashboardModelTest, AfterElectricity) {
  EnergyFigures energy;
  EXPECT_FALSE(afterElectricity(energy, Decimal(3), "en_US").populated) << "no tariff";
  energy.hasTariff = true;
  EXPECT_FALSE(afterElectricity(energy, Decimal(3), "en_US").populated) << "no energy";
  EXPECT_EQ(afterElectricity(energy, Decimal(3), "en_US").storedRate, std::nullopt) << "no rate known";
  energy.currentRateUSDPerKWh = 0.2;
  energy.timeOfUse = true;
  EXPECT_EQ(afterElectricity(energy, Decimal(3), "en_US").storedRate,
            "Your current rate is $0.200/kWh \xE2\x80\x94 it varies by hour on your plan. The power cost of your jobs "
            "shows here once this computer has run some.")
      << "a stored rate is shown, not asked for";
  energy.timeOfUse = false;
  // 0.004 kWh prints as 0.00 but still fills the card, because the unrounded figure is above zero.
  // With a cost of 4.50 against 3.00 earned the net is -1.50.
  energy.attributableKWh7 = 0.004;
  energy.costUSD7 = 4.5;
  energy.currentRateUSDPerKWh = 0.17;
  AfterElectricity card = afterElectricity(energy, Decimal(3), "en_US");
  ASSERT_TRUE(card.populated);
  EXPECT_EQ(card.gross, "$3.00");
  EXPECT_EQ(card.cost, "\xE2\x88\x92$4.50");
  EXPECT_EQ(card.net, "-$1.50");
  EXPECT_TRUE(card.netNegative);
  EXPECT_EQ(card.rateSentence,
            "0.00 kWh of extra draw over the last 7 days, priced at your current rate of $0.170/kWh.");
  EXPECT_EQ(card.powerNote.rfind("Power is estimated from this computer's chip", 0), 0u);
  energy.timeOfUse = true;
  energy.isMeasured = true;
  // 3 - 3.001 is -0.001, which rounds to zero cents but keeps its sign in both the text and the
  // flag. The equal amounts further down give a plain zero that is not negative.
  energy.costUSD7 = 3.001;
  card = afterElectricity(energy, Decimal(3), "en_US");
  EXPECT_TRUE(card.netNegative) << "decided on the unrounded net";
  EXPECT_EQ(card.net, "-$0.00");
  EXPECT_EQ(card.rateSentence, "0.00 kWh of extra draw over the last 7 days, priced at your current rate of "
                               "$0.170/kWh \xE2\x80\x94 which varies by hour on your plan.");
  EXPECT_EQ(card.powerNote.rfind("Power is measured on this computer", 0), 0u);
  energy.costUSD7 = 3;
  card = afterElectricity(energy, Decimal(3), "en_US");
  EXPECT_FALSE(card.netNegative);
  EXPECT_EQ(card.net, "$0.00");
  EXPECT_EQ(card.cost, "\xE2\x88\x92$3.00");
}

}  // namespace dashboard_model_test
}  // namespace tolvane
