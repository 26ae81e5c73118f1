/*
 * Turns power samples into a live draw, a baseline learnt while no job runs, and daily records of
 * energy and cost. Each tick picks a measured or estimated wattage, charges the part above the
 * baseline to the jobs, prices it and writes the day records out. The constructor restores saved
 * state through the ordinary setters, so the change callback can fire before construction ends.
 * The cost and energy queries only read the day map. A failed write to the settings leaves the
 * values in memory as they are.
 */
#include "app/Energy/energy_monitor.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "platform/defaults/defaults.h"
#include "platform/json/record_mapping.h"

namespace tolvane {

using json::Json;

namespace {

// One list serves both encoding and decoding, so the two cannot drift apart. Renaming a key makes
// records stored earlier unreadable.
constexpr auto mapEnergyDay = [](auto& io, auto& r) {
  io.required("totalKWh", r.totalKWh);
  io.required("attributableKWh", r.attributableKWh);
  io.required("attributableCostUSD", r.attributableCostUSD);
  io.required("activeSeconds", r.activeSeconds);
};

struct ChipRow {
  std::string_view contains;
  double idle;
  double working;
};
// The first match wins. "Apple M2 Ultra" is lowered and matches "ultra", giving 25 W idle and 110
// W working; "Apple M2" matches no row and gets 10 and 30. New entries must be in lower case.
constexpr ChipRow kChipRows[] = {{"ultra", 25, 110}, {"max", 18, 70}, {"pro", 14, 45}};
constexpr ChipRow kOtherChips{"", 10, 30};

const ChipRow& chipRow(std::string_view chip) {
  std::string lower(chip);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const ChipRow& row : kChipRows) {
    if (lower.find(row.contains) != std::string::npos) return row;
  }
  return kOtherChips;
}

// Takes a copy because sorting reorders it, and needs at least one value, since the even case
// reads n / 2 - 1. For 9, 14, 10, 11 it sorts to 9, 10, 11, 14 and returns 10.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

defaults::Bytes bytesOf(const std::string& text) { return defaults::Bytes(text.begin(), text.end()); }

// An absent value and one that does not parse both come back as none, so callers have a single
// case to handle.
std::optional<Json> storedJson(const defaults::Defaults& settings, std::string_view key) {
  const auto data = settings.data(key);
  if (!data) return std::nullopt;
  try {
    return json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Json EnergyDay::toJson() const { return record_mapping::encode(*this, mapEnergyDay); }
EnergyDay EnergyDay::fromJson(const Json& object) { return record_mapping::decode<EnergyDay>(object, mapEnergyDay); }

namespace ChipPowerEstimate {
double idleWatts(std::string_view chip) { return chipRow(chip).idle; }
double wattsWhileWorking(std::string_view chip) { return chipRow(chip).working; }
}  // namespace ChipPowerEstimate

EnergyMonitor::EnergyMonitor(Environment environment) : env_(std::move(environment)) {
  // Checked up front because the default calendar, today's cost and the current rate use the clock
  // without testing it.
  if (!env_.clock) throw std::invalid_argument("the energy monitor needs a clock");
  if (!env_.calendar) {
    // The system's zone, looked up again once a minute: the owner may travel,
    // and a look-up reads the zone files.
    env_.calendar = [clock = env_.clock, cached = std::shared_ptr<const OwnerCalendar>(),
                     readAt = exec::MonotonicTime()]() mutable {
      const auto now = clock->monotonicNow();
      // The null test forces the first look-up. The cache lives inside this function object and
      // lasts as long as it does.
      if (!cached || now - readAt >= std::chrono::minutes(1)) {
        cached = OwnerCalendar::current();
        readAt = now;
      }
      return cached;
    };
  }
  if (!env_.settings) return;
  setPostalCode(env_.settings->string(kPostalCodeKey).value_or(""));
  if (const auto stored = storedJson(*env_.settings, kTariffKey)) {
    try {
      setTariff(ElectricityTariff::fromJson(*stored));
    } catch (const std::exception&) {
      // Stays stored until a tariff is assigned.
    }
  }
  if (const auto stored = storedJson(*env_.settings, kDaysKey)) {
    try {
      // The map is assigned only after the whole value has decoded, so one bad record leaves it
      // empty rather than half filled.
      days_ = record_mapping::Codec<Days>::decode(*stored, kDaysKey);
    } catch (const std::exception&) {
      // Overwritten by the next counted interval.
    }
  }
}

// Falls back to the system's calendar both when no source is set and when the source returns null.
std::shared_ptr<const OwnerCalendar> EnergyMonitor::calendar() const {
  if (env_.calendar) {
    if (auto calendar = env_.calendar()) return calendar;
  }
  return OwnerCalendar::current();
}

void EnergyMonitor::changed() {
  if (env_.onChange) env_.onChange();
}

void EnergyMonitor::store(std::string_view key, std::optional<std::string> text) {
  if (!env_.settings) return;
  try {
    if (text) {
      env_.settings->set(key, defaults::Value(bytesOf(*text)));
    } else {
      env_.settings->remove(key);
    }
  } catch (const std::exception&) {
    // The previous stored value stays; the next change writes again.
  }
}

// The new tariff takes effect in memory before it is encoded. If encoding fails, memory and store
// differ until the next assignment, and listeners are still told. With no tariff the text stays
// empty, which makes store remove the key.
void EnergyMonitor::setTariff(std::optional<ElectricityTariff> tariff) {
  tariff_ = std::move(tariff);
  std::optional<std::string> text;
  if (tariff_) {
    try {
      text = json::dump(tariff_->toJson());
    } catch (const std::exception&) {
      changed();
      return;  // cannot be encoded (a non-finite price): the stored value stays
    }
  }
  store(kTariffKey, text);
  changed();
}

void EnergyMonitor::setPostalCode(std::string code) {
  postalCode_ = std::move(code);
  if (env_.settings) {
    try {
      env_.settings->set(kPostalCodeKey, defaults::Value(postalCode_));
    } catch (const std::exception&) {
    }
  }
  changed();
}

void EnergyMonitor::tick(std::size_t activeTaskCount, const std::optional<std::string>& chip, exec::WallTime now) {
  const power::PowerReading reading = env_.readPower ? env_.readPower() : power::PowerReading{};
  const double idleFallback = chip ? ChipPowerEstimate::idleWatts(*chip) : kUnknownChipIdleWatts;
  double live = 0;
  bool measured = false;
  // A system reading covers the whole machine and is used as it stands. A package reading covers
  // only the processor, so the idle estimate is added: 12 W on a "max" chip gives 18 + 12 = 30 W.
  // Zero, negative and NaN readings fail the comparison and count as missing.
  if (reading.systemWatts && *reading.systemWatts > 0) {
    live = *reading.systemWatts;
    measured = true;
  } else if (reading.packageWatts && *reading.packageWatts > 0) {
    live = idleFallback + *reading.packageWatts;
    measured = true;
  }
  isMeasured_ = measured;
  if (!measured) {
    if (!chip) {
      liveWatts_.reset();
      // The time still advances, so a later sample does not charge the stretch without a known
      // draw.
      lastSampleAt_ = now;
      changed();
      return;
    }
    live = activeTaskCount >= 1 ? ChipPowerEstimate::wattsWhileWorking(*chip) : ChipPowerEstimate::idleWatts(*chip);
  }
  liveWatts_ = live;

  if (activeTaskCount == 0) {
    quietSamples_.push_back(live);
    while (quietSamples_.size() > kQuietWindow) quietSamples_.pop_front();
    // The baseline is left alone until ten quiet samples exist; the median then keeps a short
    // spike from shifting it.
    if (quietSamples_.size() >= kBaselineFrom) {
      baselineWatts_ = median(std::vector<double>(quietSamples_.begin(), quietSamples_.end()));
    }
  }

  const std::optional<exec::WallTime> previous = lastSampleAt_;
  lastSampleAt_ = now;
  if (!previous) {
    changed();
    return;
  }
  const double dt = std::chrono::duration<double>(now - *previous).count();
  // The first sample after sleep, a stalled loop or a clock set back only
  // restarts the count.
  if (!(dt > 0 && dt < kMaxIntervalSeconds)) {
    changed();
    return;
  }

  double attributable = 0;
  if (activeTaskCount < 1) {
    marginalWatts_ = 0;
  } else {
    // Without a baseline or a chip name the base is 0, so the whole draw is charged to the jobs.
    // With a base of 20 W, 80 W live over 2 s gives 60 W extra, or 120 / 3,600,000 kWh.
    const double base = baselineWatts_ ? *baselineWatts_ : chip ? ChipPowerEstimate::idleWatts(*chip) : 0.0;
    const double difference = live - base;
    marginalWatts_ = difference > 0 ? difference : 0;  // NaN gives 0 too
    attributable = dt * marginalWatts_ / kWattSecondsPerKWh;
  }

  // The whole interval goes to the day and the rate of its end.
  const auto owner = calendar();
  // Cost is added at the rate of the moment and is not recomputed: energy counted without a tariff
  // stays at cost 0 when one is set later.
  const double rate = tariff_ ? tariff_->rateUSDPerKWh(now, *owner) : 0;
  const auto key = owner->dayKey(now);
  if (key) {
    // The first counted interval of a day creates its record, starting from zeros.
    EnergyDay& day = days_[*key];
    day.totalKWh += live * dt / kWattSecondsPerKWh;
    day.attributableKWh += attributable;
    day.attributableCostUSD += attributable * rate;
    if (activeTaskCount > 0) day.activeSeconds += dt;
    persistDays();
  }
  changed();
}

void EnergyMonitor::persistDays() {
  // Keys sort as text in date order: the first ones are the oldest days.
  while (days_.size() > kDaysKept) days_.erase(days_.begin());
  std::optional<std::string> text;
  try {
    text = json::dump(record_mapping::Codec<Days>::encode(days_));
  } catch (const std::exception&) {
    return;
  }
  store(kDaysKey, text);
}

void EnergyMonitor::reset() {
  setTariff(std::nullopt);
  setPostalCode("");
  days_.clear();
  quietSamples_.clear();
  baselineWatts_.reset();
  marginalWatts_ = 0;
  liveWatts_.reset();
  if (env_.settings) {
    // Has to follow the setters, because setPostalCode("") stores an empty string that would
    // otherwise remain. Each key has its own try, so one failure does not keep the others.
    for (std::string_view key : {kTariffKey, kPostalCodeKey, kDaysKey}) {
      try {
        env_.settings->remove(key);
      } catch (const std::exception&) {
      }
    }
  }
  changed();
}

double EnergyMonitor::costTodayUSD() const {
  const auto key = calendar()->dayKey(env_.clock->wallNow());
  if (!key) return 0;
  const auto found = days_.find(*key);
  return found == days_.end() ? 0 : found->second.attributableCostUSD;
}

template <class Field>
double EnergyMonitor::sumLastDays(int lastDays, exec::WallTime now, Field field) const {
  const auto owner = calendar();
  double sum = 0;
  // Today is i = 0, so 7 covers today and the six days before it. Days without a record add
  // nothing.
  for (int i = 0; i < lastDays; ++i) {
    const auto day = owner->addingDays(now, -i);
    if (!day) continue;
    const auto key = owner->dayKey(*day);
    if (!key) continue;
    if (const auto found = days_.find(*key); found != days_.end()) sum += field(found->second);
  }
  return sum;
}

double EnergyMonitor::costUSD(int lastDays, exec::WallTime now) const {
  return sumLastDays(lastDays, now, [](const EnergyDay& d) { return d.attributableCostUSD; });
}

double EnergyMonitor::attributableKWh(int lastDays, exec::WallTime now) const {
  return sumLastDays(lastDays, now, [](const EnergyDay& d) { return d.attributableKWh; });
}

std::optional<double> EnergyMonitor::currentRateUSDPerKWh() const {
  if (!tariff_) return std::nullopt;
  return tariff_->rateUSDPerKWh(env_.clock->wallNow(), *calendar());
}

}  // namespace tolvane
