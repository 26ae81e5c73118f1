// Figures of the earnings and reliability views, filled from the
// coordinator's replies. Money is held as exact decimals in US dollars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/decimal.h"
#include "app/instant.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// Equality covers every field, and amounts compare by value: 19.99 equals 19.990, but a changed
// status makes the rows differ.
struct PayoutRow {
  std::string id;
  Instant date;  // start of the payout's week
  Decimal amountUSD;
  std::string status;

  json::Json toJson() const;
  static PayoutRow fromJson(const json::Json& object);
  friend bool operator==(const PayoutRow&, const PayoutRow&) = default;
};

// An aggregate that tests fill by position. Swapping two Decimal fields would still compile and
// silently exchange their amounts.
struct EarningsSummary {
  Decimal todayUSD;
  Decimal last7USD;
  Decimal pendingUSD;
  Decimal payableUSD;
  Decimal heldUSD;
  std::optional<std::string> payoutHoldReason;
  Decimal lifetimeUSD;
  std::vector<PayoutRow> payouts;
  // Empty means that no count was given, which is not equal to a count of 0.
  std::optional<std::int64_t> paidJobsToday;

  json::Json toJson() const;
  static EarningsSummary fromJson(const json::Json& object);
  friend bool operator==(const EarningsSummary&, const EarningsSummary&) = default;
};

// The fetch time takes part in equality, so two snapshots with the same figures taken one second
// apart are different.
struct DeviceReliabilitySnapshot {
  double score = 0;
  std::optional<double> integrity;
  // A whole number: a reply holding 99.5 is rejected when decoded, not rounded.
  std::int64_t uptime7dPct = 0;
  std::int64_t goldenPasses = 0;
  bool payoutFrozen = false;
  std::optional<bool> serverMeetsPayoutGate;
  std::optional<std::int64_t> checksNeeded;
  Instant fetchedAt;

  json::Json toJson() const;
  static DeviceReliabilitySnapshot fromJson(const json::Json& object);
  friend bool operator==(const DeviceReliabilitySnapshot&, const DeviceReliabilitySnapshot&) = default;
};

}  // namespace tolvane
