// What the dashboard and earnings pages show, derived from the published
// state with no toolkit: the state they read (`PageData`, copied on the view
// model's executor) and the rules that turn it into texts, colours and
// geometry. The pages (dashboard_page, earnings_page) only lay these out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Theme/theme_tokens.h"
#include "app/activity_log.h"
#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/decimal.h"
#include "app/earnings_records.h"
#include "app/live_telemetry.h"
#include "app/provider_engine_port.h"
#include "app/task_assignment.h"
#include "app/telemetry_history.h"
#include "platform/exec/time_point.h"

namespace tolvane {

class EnergyMonitor;

// The energy monitor's figures the pages show, read at one moment.
struct EnergyFigures {
  bool hasTariff = false;
  bool timeOfUse = false;  // the tariff has a span of prices
  double costTodayUSD = 0;
  double marginalWatts = 0;
  std::optional<double> liveWatts;
  bool isMeasured = false;
  double attributableKWh7 = 0;
  double costUSD7 = 0;
  std::optional<double> currentRateUSDPerKWh;

  static EnergyFigures of(const EnergyMonitor& monitor, exec::WallTime now);
  friend bool operator==(const EnergyFigures&, const EnergyFigures&) = default;
};

struct PageData {
  exec::WallTime now;
  bool hasSession = false;
  std::string email;
  bool emailVerified = false;
  bool promptEmailVerification = false;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::optional<std::string> pauseReason;
  // Why it is not online and when it tries next (the shell's reason line).
  std::optional<std::string> offlineReason;
  std::vector<TaskAssignment> activeTasks;
  AvailabilitySnapshot availability;
  bool idleOnlyMode = false;
  std::optional<EarningsSummary> earnings;
  std::optional<CapabilityProfile> capability;
  std::optional<LiveTelemetry> telemetry;
  std::vector<TelemetryHistory::Point> history;  // oldest first
  std::optional<DeviceReliabilitySnapshot> reliability;
  std::vector<ActivityLog::Entry> activity;  // newest first, at most the 20 shown
  std::string jobsToday = "\xE2\x80\x94";
  std::size_t unpaidJobsToday = 0;
  std::string avgJobDuration = "\xE2\x80\x93";
  EnergyFigures energy;
};

namespace DashboardModel {

inline constexpr std::size_t kActivityShown = 20;

// "Paid Jobs" from "PAID JOBS": the first letter of each word upper case.
std::string capitalizeWords(std::string_view text);

// ---- Page frame, banner, hero, today strip.
bool bannerShown(const PageData& data, bool dismissed);
std::string statusSentence(const PageData& data);
std::string earningsToday(const PageData& data);
std::optional<std::string> unpaidCaption(std::size_t unpaid);
// "Paid Jobs: 3, +2 unpaid test".
std::string tileAccessibleLabel(std::string_view label, std::string_view value,
                                const std::optional<std::string>& caption);

// ---- Live utilisation.
struct ChartPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};
// Oldest value at the left edge, newest at the right, full load at the top;
// values clamped to 0..1 (not a number: 0); one value draws a flat line.
std::vector<ChartPoint> normalizedPoints(const std::vector<double>& values, double width, double height);
// The newest value in whole percent (not clamped); 0 without values.
long long percent(const std::vector<double>& values);
struct ThermalLook {
  TV::Color tint;
  std::string text;
};
ThermalLook thermal(const std::optional<LiveTelemetry>& telemetry);

// ---- Power tile.
std::string dollars2(double amount);  // "$%.2f", whatever the locale
std::optional<std::string> jobWattsLine(double marginalWatts);

// ---- Reliability.
long long scoreNumber(double score);
struct Band {
  std::string_view label;
  TV::Color tint;
};
Band band(double score);
bool meetsPayoutGate(const DeviceReliabilitySnapshot& snapshot);
std::string payoutGateNote(const DeviceReliabilitySnapshot& snapshot);
// The check-mark seal (true) or the hourglass.
bool showsSeal(const DeviceReliabilitySnapshot& snapshot);

// ---- This computer, active tasks, activity.
std::string humanizedMacSummary(const std::optional<CapabilityProfile>& capability);
std::string emptyActiveTasksMessage(const AvailabilitySnapshot& availability, bool idleOnlyMode);
std::string shortTaskId(const std::string& id);
std::string relativeTime(exec::WallTime at, exec::WallTime now);
TV::Color activityTint(ActivityLog::Kind kind);

// ---- Earnings.
// Currency in US dollars in the owner's locale ("" = the process's default
// locale); "$0.00" when the formatter gives nothing.
std::string currency(const Decimal& amount, std::string_view locale = "");
std::string currency(double amount, std::string_view locale = "");
// "MMM d" of a payout week in the owner's locale and time zone.
std::string payoutDate(exec::WallTime at, std::string_view locale = "");
std::string payoutStatus(std::string_view status);
std::string holdNotice(const EarningsSummary& summary, std::string_view locale = "");

// ---- After electricity.
struct AfterElectricity {
  bool populated = false;
  std::string gross;
  std::string cost;  // with the minus sign U+2212
  std::string net;
  bool netNegative = false;
  std::optional<std::string> rateSentence;
  std::string powerNote;
  // Empty variant with a tariff stored but no extra draw yet: the rate in use,
  // so the card does not ask for a rate the owner already gave.
  std::optional<std::string> storedRate;
};
AfterElectricity afterElectricity(const EnergyFigures& energy, const Decimal& gross7USD,
                                  std::string_view locale = "");

}  // namespace DashboardModel
}  // namespace tolvane
