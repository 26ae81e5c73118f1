// The settings page's rules without a toolkit: the texts and choices its
// cards show, the checks of what the owner types, and the facts the page
// reads (copied from the view model and the stores on the model's side).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Theme/theme_tokens.h"
#include "app/api_client_account_records.h"
#include "app/electricity_tariff.h"
#include "app/routine_config.h"

namespace tolvane::SettingsRules {

// "12am", "1am" ... "12pm", "1pm" ... "11pm"; any integer wraps into 0-23.
std::string hourLabel(std::int64_t hour);

// The quiet-hours switch and pickers over the optional window of the run
// settings: absent reads as off, 21 and 6.
inline constexpr int kDefaultQuietStart = 21;
inline constexpr int kDefaultQuietEnd = 6;
bool scheduleEnabled(const RoutineConfig& config);
std::int64_t scheduleStart(const RoutineConfig& config);
std::int64_t scheduleEnd(const RoutineConfig& config);
void setScheduleEnabled(RoutineConfig& config, bool on);
// Nothing happens without a window.
void setScheduleStart(RoutineConfig& config, std::int64_t hour);
void setScheduleEnd(RoutineConfig& config, std::int64_t hour);

// The run-mode wait time.
inline constexpr std::int64_t kMinIdleMinutes = 1;
inline constexpr std::int64_t kMaxIdleMinutes = 60;

// The network card's chips, in order; none is unlimited.
struct BandwidthChip {
  std::string_view label;
  std::optional<std::int64_t> value;
};
inline constexpr BandwidthChip kBandwidthChips[] = {{"Unlimited", std::nullopt}, {"1 Mbps", 1},   {"5 Mbps", 5},
                                                    {"10 Mbps", 10},             {"25 Mbps", 25}, {"50 Mbps", 50}};

// The job-priority picker's choices, in menu order.
struct PriorityChoice {
  std::string_view text;
  RoutineConfig::PriorityFilter stores;
};
inline constexpr PriorityChoice kPriorityChoices[] = {
    {"Let Tolvane choose (recommended)", RoutineConfig::PriorityFilter::all},
    {"Only urgent work", RoutineConfig::PriorityFilter::priorityOnly},
    {"Everything including background", RoutineConfig::PriorityFilter::standardAndPriority}};

// A workload id's row title: its label, else the id capitalised word by word
// with underscores turned into spaces.
std::string runtimeTitle(const std::string& workloadId);

// A typed price in dollars per kWh: spaces and "$" stripped at both ends,
// the rest a whole number text, strictly between 0 and 10.
std::optional<double> parsePrice(std::string_view typed);
inline constexpr std::string_view kFlatPriceError = "Enter a price in dollars per kWh, e.g. 0.17.";
inline constexpr std::string_view kBothPricesError = "Enter both prices as dollars per kWh, e.g. 0.42.";
inline constexpr std::string_view kSignInForRates =
    "Sign in to look up your utility's rates. You can still enter a rate manually.";

// The manual entry of the electricity card as typed.
struct ManualRate {
  bool timeOfUse = false;
  std::string flat;
  std::string peak;
  std::string offPeak;
  int peakStart = 16;
  int peakEnd = 21;
  bool peakWeekends = false;
};
// The tariff the entry makes, or the sentence to show beside it.
struct ManualRateOutcome {
  std::optional<ElectricityTariff> tariff;
  std::optional<std::string> error;
};
ManualRateOutcome manualTariff(const ManualRate& entry, Instant now);

// "$0.170".
std::string dollars3(double value);
// The cheapest-hours sentence of a window.
std::string cheapestHoursText(const CheapestWindow& window);
// The electricity card's run window: enabled with the window's hours, campus off.
RoutineConfig withOffPeakSchedule(RoutineConfig config, const CheapestWindow& window);

// A (text, colour) pair of a status pill.
struct Pill {
  std::string text;
  TV::Color color = TV::text3;
  friend bool operator==(const Pill&, const Pill&) = default;
};

// Payouts card.
Pill payoutStatus(const std::optional<ConnectStatusResponse>& status);
std::string payoutButtonTitle(const std::optional<ConnectStatusResponse>& status);

// Trust-status card.
std::string trustStateLabel(const std::string& trustState);
TV::Color trustStateColor(const std::string& trustState);
std::optional<Pill> evaluatorPill(const std::optional<ProviderTrustStatusResponse>& status, bool checked);
// Rounded half away from zero; none when it does not fit 64 bits.
std::optional<std::int64_t> roundedWhole(double value);
std::string deviceLine(const ProviderTrustDevice& device);
std::optional<std::pair<std::string, TV::Color>> deviceExplanation(const ProviderTrustDevice& device);
// What the posture probe measured of this computer, for the trust card.
std::string sandboxFact(std::string_view appSandboxed);
std::string diskEncryptionFact(std::string_view fileVault);

// The tool-VM storage card's halves.
struct ToolGuestStorageState {
  bool bundleAuthorized = false;
  std::optional<std::string> bundleName;
  std::optional<std::string> bundleError;
  bool directoryAuthorized = false;
  std::optional<std::string> directoryName;
  std::optional<std::string> directoryError;
  friend bool operator==(const ToolGuestStorageState&, const ToolGuestStorageState&) = default;
};
Pill bundleStatus(const ToolGuestStorageState& state);
Pill directoryStatus(const ToolGuestStorageState& state);

// Translation language packs from English installed on this computer: the
// translator's "en-XX" modes in `modesFolder`, sorted by name.
struct LanguagePack {
  std::string code;
  std::string name;
  friend bool operator==(const LanguagePack&, const LanguagePack&) = default;
};
inline constexpr std::string_view kApertiumModes = "/usr/share/apertium/modes";
std::vector<LanguagePack> installedLanguagePacks(const std::filesystem::path& modesFolder);

}  // namespace tolvane::SettingsRules
