#include "app/electricity_tariff.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

std::string_view wireName(RateSource source) {
  return source == RateSource::manual ? "manual" : "utility";
}

std::optional<RateSource> rateSourceFromWire(std::string_view text) {
  if (text == "utility") return RateSource::utility;
  if (text == "manual") return RateSource::manual;
  return std::nullopt;
}

namespace {
using Table = std::vector<std::vector<std::int64_t>>;

bool tableFits(const Table& table, std::size_t periods) {
  if (table.size() != 12) return false;
  for (const auto& row : table) {
    if (row.size() != 24) return false;
    for (std::int64_t index : row)
      if (index < 0 || static_cast<std::uint64_t>(index) >= periods) return false;
  }
  return true;
}

constexpr auto mapSchedule = [](auto& io, auto& r) {
  io.required("weekday", r.weekday);
  io.required("weekend", r.weekend);
  io.required("period_usd_per_kwh", r.periodRates);
};

constexpr auto mapTariff = [](auto& io, auto& r) {
  io.withDefault("source", r.source, RateSource::utility, record_mapping::wireText(rateSourceFromWire, wireName));
  io.withDefault("utility", r.utilityName, std::string());
  io.withDefault("tariff", r.tariffName, std::string("Residential"));
  io.required("average_usd_per_kwh", r.averageUSDPerKWh);
  io.optional("schedule", r.schedule);
  io.optional("fetched_at", r.fetchedAt);
};

constexpr auto mapRateLookup = [](auto& io, auto& r) {
  io.required("source", r.source);
  io.required("suggested", r.suggested);
  io.required("alternatives", r.alternatives);
  io.optional("excludes_fixed_charges", r.excludesFixedCharges);
};
}  // namespace

bool TariffSchedule::isWellFormed() const {
  return !periodRates.empty() && tableFits(weekday, periodRates.size()) && tableFits(weekend, periodRates.size());
}

Json TariffSchedule::toJson() const { return record_mapping::encode(*this, mapSchedule); }
TariffSchedule TariffSchedule::fromJson(const Json& o) {
  return record_mapping::decode<TariffSchedule>(o, mapSchedule);
}

Json ElectricityTariff::toJson() const { return record_mapping::encode(*this, mapTariff); }
ElectricityTariff ElectricityTariff::fromJson(const Json& o) {
  return record_mapping::decode<ElectricityTariff>(o, mapTariff);
}

Json RateLookupResponse::toJson() const { return record_mapping::encode(*this, mapRateLookup); }
RateLookupResponse RateLookupResponse::fromJson(const Json& o) {
  return record_mapping::decode<RateLookupResponse>(o, mapRateLookup);
}

}  // namespace tolvane
