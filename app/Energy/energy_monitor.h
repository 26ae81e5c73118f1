// How much power the machine draws, how much of it the marketplace jobs add
// above its idle draw, and what that extra energy costs at the owner's
// tariff. The view model's poll loop feeds it one sample per pass (every
// 2 s); it keeps one record per calendar day of the owner's calendar and
// keeps the tariff, the postal code and the day records in the settings
// store ("electricityTariff", "electricityPostalCode", "electricityDays").
//
// Lives on the view model's executor: every call, the ticks and the reads of
// the published values, happens there. A tick reads the power source once
// and never waits for anything else.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/Energy/power_sampler.h"
#include "app/electricity_tariff.h"
#include "app/owner_calendar.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"

namespace tolvane {

namespace defaults {
class Defaults;
}

// One day's record; all four members are required when read.
struct EnergyDay {
  double totalKWh = 0;             // the whole machine over the counted intervals
  double attributableKWh = 0;      // above the baseline, while at least one job ran
  double attributableCostUSD = 0;  // that energy at the rate of each interval's end
  double activeSeconds = 0;        // counted intervals with at least one job

  json::Json toJson() const;
  static EnergyDay fromJson(const json::Json& object);
  friend bool operator==(const EnergyDay&, const EnergyDay&) = default;
};

// Watts of a chip family when nothing can be measured, by the first of
// "ultra", "max", "pro" that its lower-cased name contains.
namespace ChipPowerEstimate {
double idleWatts(std::string_view chip);
double wattsWhileWorking(std::string_view chip);
}  // namespace ChipPowerEstimate

class EnergyMonitor {
 public:
  static constexpr std::string_view kTariffKey = "electricityTariff";
  static constexpr std::string_view kPostalCodeKey = "electricityPostalCode";
  static constexpr std::string_view kDaysKey = "electricityDays";
  static constexpr std::size_t kQuietWindow = 60;
  static constexpr std::size_t kBaselineFrom = 10;
  static constexpr double kMaxIntervalSeconds = 120;
  static constexpr double kWattSecondsPerKWh = 3'600'000;
  static constexpr double kUnknownChipIdleWatts = 10;
  static constexpr std::size_t kDaysKept = 60;

  using Days = std::map<std::string, EnergyDay>;  // by day key, in date order

  struct Environment {
    defaults::Defaults* settings = nullptr;  // outlives the monitor
    std::shared_ptr<exec::Clock> clock;      // the current moment of the read-only figures
    // One reading per tick; the app's is the power sampler's.
    std::function<power::PowerReading()> readPower;
    // The owner's calendar now; the system's zone when empty.
    std::function<std::shared_ptr<const OwnerCalendar>()> calendar;
    // Called after a change of a published value.
    std::function<void()> onChange;
  };

  // Loads the postal code (written straight back), the tariff (written back)
  // and the day records; an unreadable stored value is ignored and left as
  // it is.
  explicit EnergyMonitor(Environment environment);

  // One sample: `activeTaskCount` jobs running at `now`; `chip` names the
  // processor for the estimate when nothing can be measured.
  void tick(std::size_t activeTaskCount, const std::optional<std::string>& chip, exec::WallTime now);
  // Back to the initial values, and the three keys removed. The measured flag
  // and the time of the last sample stay.
  void reset();

  // Published values.
  std::optional<double> liveWatts() const { return liveWatts_; }
  double marginalWatts() const { return marginalWatts_; }
  std::optional<double> baselineWatts() const { return baselineWatts_; }
  bool isMeasured() const { return isMeasured_; }
  const std::optional<ElectricityTariff>& tariff() const { return tariff_; }
  const std::string& postalCode() const { return postalCode_; }
  const Days& days() const { return days_; }
  // Each assignment is stored at once (none removes the stored tariff).
  void setTariff(std::optional<ElectricityTariff> tariff);
  void setPostalCode(std::string code);

  // Today's attributable cost; 0 without a record.
  double costTodayUSD() const;
  // Sums over the records of today and the `lastDays` - 1 calendar days
  // before `now` (none for 0 or fewer days).
  double costUSD(int lastDays, exec::WallTime now) const;
  double attributableKWh(int lastDays, exec::WallTime now) const;
  // The tariff's rate at the current moment; none without a tariff.
  std::optional<double> currentRateUSDPerKWh() const;

 private:
  std::shared_ptr<const OwnerCalendar> calendar() const;
  template <class Field>
  double sumLastDays(int lastDays, exec::WallTime now, Field field) const;
  void persistDays();
  void store(std::string_view key, std::optional<std::string> json);
  void changed();

  Environment env_;
  std::optional<double> liveWatts_;
  double marginalWatts_ = 0;
  std::optional<double> baselineWatts_;
  bool isMeasured_ = false;
  std::optional<ElectricityTariff> tariff_;
  std::string postalCode_;
  Days days_;
  std::deque<double> quietSamples_;  // oldest first
  std::optional<exec::WallTime> lastSampleAt_;
};

}  // namespace tolvane
