/*
 * Checks the rules behind the settings page without building a window: hour labels, the
 * quiet-hours binding, the campus preset, typed prices, payout and trust wording, tool storage
 * states and installed language packs. Expected labels and sentences are compared as exact text,
 * so a changed word or separator fails here. Where a test edits one config or state step by step,
 * the order matters, because each expectation relies on what the steps before it left behind. The
 * language pack test works on real files in a temporary directory.
 */
#include "app/ui/settings_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace settings_model_test {

namespace R = SettingsRules;

// An hour outside 0 to 23 wraps round the day instead of being refused: -1 becomes 23 and reads
// 11pm, and 47 becomes 47 - 24 = 23, which reads the same. Midnight and noon both show 12, so 0
// and 24 give 12am.
TEST(SettingsRulesTest, HourLabelsWrapIntoTheDay) {
  const std::pair<std::int64_t, const char*> cases[] = {{0, "12am"}, {1, "1am"},  {9, "9am"},   {11, "11am"},
                                                       {12, "12pm"}, {13, "1pm"}, {23, "11pm"}, {24, "12am"},
                                                       {-1, "11pm"}, {47, "11pm"}};
  for (const auto& [hour, label] : cases) EXPECT_EQ(R::hourLabel(hour), label) << hour;
}

// With no stored window the getters answer 21 and 6, and setting an hour does not create a window.
// Switching the schedule on is what creates it. Switching it off only clears the flag and keeps
// the hours, which the off and on round trip shows with the changed end of 5.
TEST(SettingsRulesTest, QuietHoursBindingsOverTheOptionalWindow) {
  RoutineConfig config;
  EXPECT_FALSE(R::scheduleEnabled(config));
  EXPECT_EQ(R::scheduleStart(config), 21);
  EXPECT_EQ(R::scheduleEnd(config), 6);
  R::setScheduleStart(config, 3);  // no window: nothing happens
  EXPECT_FALSE(config.scheduledWindow.has_value());

  R::setScheduleEnabled(config, true);
  EXPECT_EQ(config.scheduledWindow, (RoutineConfig::ScheduleWindow{true, 21, 6}));
  R::setScheduleEnd(config, 5);
  R::setScheduleEnabled(config, false);
  R::setScheduleEnabled(config, true);
  EXPECT_EQ(config.scheduledWindow, (RoutineConfig::ScheduleWindow{true, 21, 5})) << "the hours chosen before come back";

  // The gate: 21 to 6 takes work at 21:00, 23:30 and 05:59, not at 06:00 or 20:59; 8 to 8 never.
  config.scheduledWindow = RoutineConfig::ScheduleWindow{true, 21, 6};
  // A start later than the end means the window runs over midnight, so 21 to 6 covers 21, 22, 23
  // and then 0 to 5. The start hour is inside and the end hour outside, which is why 21 and 5 pass
  // while 20 and 6 do not.
  for (int hour : {21, 23, 5}) EXPECT_TRUE(config.scheduleAllows(hour)) << hour;
  for (int hour : {6, 20}) EXPECT_FALSE(config.scheduleAllows(hour)) << hour;
  config.scheduledWindow = RoutineConfig::ScheduleWindow{true, 8, 8};
  for (int hour = 0; hour < 24; ++hour) EXPECT_FALSE(config.scheduleAllows(hour)) << hour;
}

// The config starts with values the preset does not use, so the test can tell overwritten fields
// from kept ones: 12 idle minutes become 5, while the priority filter survives.
TEST(SettingsRulesTest, CampusPresetAndTheCheapestHoursSchedule) {
  RoutineConfig config;
  config.idleThresholdMinutes = 12;
  config.priorityFilter = RoutineConfig::PriorityFilter::priorityOnly;
  config.setCampusMode(true);
  EXPECT_TRUE(config.acOnlyMode);
  EXPECT_TRUE(config.idleOnlyMode);
  EXPECT_EQ(config.idleThresholdMinutes, 5);
  EXPECT_EQ(config.scheduledWindow, (RoutineConfig::ScheduleWindow{true, 21, 7}));
  EXPECT_EQ(config.bandwidthCapMbps, 5);
  EXPECT_TRUE(config.campusMode);
  EXPECT_EQ(config.priorityFilter, RoutineConfig::PriorityFilter::priorityOnly) << "other fields stay";

  // Taking the cheapest hours replaces the preset's 21 to 7 with 22 to 6 and drops the campus
  // flag, but the other values the preset wrote, such as idle only, remain.
  const RoutineConfig scheduled = R::withOffPeakSchedule(config, CheapestWindow{22, 6, 0.08, 61});
  EXPECT_EQ(scheduled.scheduledWindow, (RoutineConfig::ScheduleWindow{true, 22, 6}));
  EXPECT_FALSE(scheduled.campusMode);
  EXPECT_TRUE(scheduled.idleOnlyMode);
  // The expected literal is cut before 6am because a hex escape swallows every hex digit after it,
  // so an unbroken literal would read the 6 as part of the escape. The sentence uses both hours
  // and the 61; the 0.08 does not appear in it.
  EXPECT_EQ(R::cheapestHoursText(CheapestWindow{22, 6, 0.08, 61}),
            "Your cheapest hours are 10pm\xE2\x80\x93" "6am \xE2\x80\x94 61% below peak.");
}

// Spaces and dollar signs are dropped wherever these cases put them, so $$0.5$ gives 0.5, but a
// tab is not. What remains must be a plain number above 0 and below 10: 9.99 passes, 0 and 10 do
// not. A decimal comma, a trailing unit and nan give no value.
TEST(SettingsRulesTest, TypedPricesAreCheckedStrictly) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {" $0.17 ", 0.17}, {"9.99", 9.99}, {"$$0.5$", 0.5},  {"", std::nullopt},    {"0", std::nullopt},
      {"-0.2", std::nullopt}, {"10", std::nullopt}, {"12.5", std::nullopt}, {"0,17", std::nullopt},
      {"0.17/kWh", std::nullopt}, {"abc", std::nullopt}, {"nan", std::nullopt}, {"\t0.17", std::nullopt}};
  for (const auto& [typed, expected] : cases) EXPECT_EQ(R::parsePrice(typed), expected) << '"' << typed << '"';
}

// An outcome holds either a tariff or the sentence to show beside the form. A flat rate has one
// price all day, so it has neither a rate range nor a cheapest window.
TEST(SettingsRulesTest, ManualEntryMakesATariffOrTheSentenceBesideIt) {
  const Instant now = Instant::fromUnixSeconds(1.8e9);
  R::ManualRate flat;
  flat.flat = "$0.17";
  const auto made = R::manualTariff(flat, now);
  // An assertion stops the test here, since the lines below dereference the tariff.
  ASSERT_TRUE(made.tariff);
  EXPECT_EQ(made.tariff->source, RateSource::manual);
  EXPECT_EQ(made.tariff->tariffName, "Your rate");
  EXPECT_EQ(made.tariff->utilityName, "");
  EXPECT_DOUBLE_EQ(made.tariff->averageUSDPerKWh, 0.17);
  EXPECT_FALSE(made.tariff->rateRange());
  EXPECT_FALSE(made.tariff->cheapestWindow(6));

  for (const char* bad : {"0", "10", "letters", ""}) {
    flat.flat = bad;
    EXPECT_EQ(R::manualTariff(flat, now).error, std::string(R::kFlatPriceError)) << bad;
  }
  R::ManualRate timeOfUse;
  timeOfUse.timeOfUse = true;
  timeOfUse.peak = "0.42";
  EXPECT_EQ(R::manualTariff(timeOfUse, now).error, std::string(R::kBothPricesError)) << "off-peak missing";
  timeOfUse.offPeak = "0.12";
  const auto twoPrices = R::manualTariff(timeOfUse, now);
  ASSERT_TRUE(twoPrices.tariff);
  // Comparing whole tariffs also pins what an untouched entry brings along: peak hours from 16 to
  // 21 and no peak on weekends. The same instant goes into both sides so that time cannot make
  // them differ.
  EXPECT_EQ(*twoPrices.tariff, ElectricityTariff::manualTimeOfUse(0.42, 0.12, 16, 21, false, now));
  EXPECT_EQ(twoPrices.tariff->rateRange(), (RateRange{0.12, 0.42}));
}

// The rows fix which fact wins. A missing account reads as not connected even if charges are on,
// enabled payouts win over an item still due, and due items matter once charges are off. The
// button follows its own rule: in the second row it offers to manage the account while the pill
// says not connected.
TEST(SettingsRulesTest, PayoutPillAndButton) {
  using Status = std::optional<ConnectStatusResponse>;
  const auto status = [](bool has, bool charges, bool payouts, std::vector<std::string> due) {
    return Status(ConnectStatusResponse{has, charges, payouts, std::move(due)});
  };
  struct Case {
    Status status;
    const char* pill;
    const char* button;
  };
  const Case cases[] = {
      {std::nullopt, "Not connected", "Set up payouts"},
      {status(false, true, false, {}), "Not connected", "Manage on Stripe"},
      {status(true, true, true, {"id"}), "Active \xC2\xB7 payouts enabled", "Manage on Stripe"},
      {status(true, true, false, {}), "Active \xC2\xB7 receiving earnings", "Manage on Stripe"},
      {status(true, false, false, {"bank"}), "Action needed on Stripe", "Finish payout setup"},
      {status(true, false, false, {}), "Pending verification", "Finish payout setup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::payoutStatus(c.status).text, c.pill);
    EXPECT_EQ(R::payoutButtonTitle(c.status), c.button);
  }
}

TEST(SettingsRulesTest, TrustLabelsPillsAndExplanations) {
  EXPECT_EQ(R::trustStateLabel("vetted"), "Vetted");
  EXPECT_EQ(R::trustStateLabel("probation"), "Building history");
  EXPECT_EQ(R::trustStateLabel("Vetted"), "Needs evaluation") << "exact comparison";
  EXPECT_EQ(R::trustStateColor("quarantined"), TV::negative);

  // No pill before the first check, and UNAVAILABLE when a check brought no status. The mode is
  // shown in capitals, but its colour depends on the exact spelling: Enforcing gives the same text
  // in the neutral tint.
  EXPECT_FALSE(R::evaluatorPill(std::nullopt, false));
  EXPECT_EQ(R::evaluatorPill(std::nullopt, true), (R::Pill{"UNAVAILABLE", TV::text3}));
  EXPECT_EQ(R::evaluatorPill(ProviderTrustStatusResponse{"enforcing", {}}, true), (R::Pill{"ENFORCING", TV::positive}));
  EXPECT_EQ(R::evaluatorPill(ProviderTrustStatusResponse{"Enforcing", {}}, true), (R::Pill{"ENFORCING", TV::text3}));

  ProviderTrustDevice device;
  device.deviceId = "abcdef0123456";
  // Reliability is a fraction shown as a rounded percentage: 0.875 is 87.5 and shows 88%, while
  // 0.874 is 87.4 and shows 87%. Ids are cut to eight characters, and a shorter one is shown
  // whole.
  device.reliability = 0.875;
  EXPECT_EQ(R::deviceLine(device), "Computer abcdef01 \xC2\xB7 reliability 88%");
  device.reliability = 0.874;
  device.deviceId = "short";
  EXPECT_EQ(R::deviceLine(device), "Computer short \xC2\xB7 reliability 87%");
  EXPECT_EQ(R::roundedWhole(71.5), 72);
  // A number too large for the whole-number result gives no value instead of a wrong one.
  EXPECT_FALSE(R::roundedWhole(1e300));

  device.trustState = "quarantined";
  device.quarantineReason = "tampered output";
  device.trustBlockers = {"low uptime", "new"};
  EXPECT_EQ(R::deviceExplanation(device)->first, "tampered output");
  device.quarantineReason = "";
  EXPECT_EQ(R::deviceExplanation(device)->first, "low uptime \xC2\xB7 new");
  device.trustState = "vetted";
  EXPECT_EQ(R::deviceExplanation(device)->first, "low uptime \xC2\xB7 new") << "blockers win over the vetted sentence";
  device.trustBlockers.clear();
  EXPECT_NE(R::deviceExplanation(device)->first.find("meets the automatic trust policy"), std::string::npos);
  device.trustState = "community";
  EXPECT_FALSE(R::deviceExplanation(device));
}

// Authorized without a name means the saved choice could not be resolved, so it needs attention;
// the name is what turns the status good.
TEST(SettingsRulesTest, ToolStorageStatusAndRuntimeTitles) {
  R::ToolGuestStorageState state;
  EXPECT_EQ(R::bundleStatus(state).text, "NOT AUTHORIZED");
  state.bundleAuthorized = true;
  EXPECT_EQ(R::bundleStatus(state).text, "NEEDS ATTENTION");
  state.bundleName = "Guest.bundle";
  EXPECT_EQ(R::bundleStatus(state).text, "BUNDLE AUTHORIZED");
  state.directoryAuthorized = true;
  EXPECT_EQ(R::directoryStatus(state).text, "NEEDS ATTENTION");

  // Underscores become spaces. The part before the first one gets a capital on each word, and the
  // later parts come out in lower case.
  EXPECT_EQ(R::runtimeTitle("brand_new_KIND"), "Brand new kind");
  EXPECT_EQ(R::runtimeTitle("two words_here"), "Two Words here");
}

// Of these eight files three count: en-ca, en-eo and en-es. Pairs into English, a name with a
// third part and a file with another extension are skipped, and eng-cat folds into the Catalan
// row. A missing directory gives an empty list, not an error.
TEST(SettingsRulesTest, LanguagePacksAreTheInstalledPairsFromEnglish) {
  testing::TempDir dir("language-modes");
  for (const char* mode : {"en-es.mode", "es-en.mode", "en-ca.mode", "eng-cat.mode", "en-es-anmor.mode", "en-eo.mode",
                           "en-gl.txt", "fr-en.mode"}) {
    std::ofstream(dir / mode) << "lt-proc\n";
  }
  const auto packs = R::installedLanguagePacks(dir.path());
  ASSERT_EQ(packs.size(), 3u) << "a three-letter code of a listed language adds no row";
  EXPECT_EQ(packs[0].name, "Catalan");
  EXPECT_EQ(packs[1], (R::LanguagePack{"eo", "Esperanto"}));
  EXPECT_EQ(packs[2], (R::LanguagePack{"es", "Spanish"}));
  EXPECT_TRUE(R::installedLanguagePacks(dir / "missing").empty());
}

}  // namespace settings_model_test
}  // namespace tolvane
