#include "app/api_client_account_records.h"

#include <algorithm>
#include <cmath>

#include "app/record_json.h"

namespace tolvane {

using json::Json;

namespace {

// Scores are nominally 0 to 1; anything outside is pinned to the nearer end.
double clampScore(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

// An amount sent as a float, kept as the shortest decimal that reads back as
// it; one too large for a decimal fails like any other unreadable member.
Decimal amount(double value, std::string_view key) {
  if (auto decimal = Decimal::fromDouble(value)) return *decimal;
  throw json::JsonError(json::JsonError::Kind::outOfRange, std::string(key), "not a decimal amount");
}

}  // namespace

DevicesDTO::DeviceDTO DevicesDTO::DeviceDTO::fromJson(const Json& o) {
  DeviceDTO out;
  out.id = json::requireString(o, "id");
  out.reliability = json::requireDouble(o, "reliability");
  out.uptime7dPct = json::optionalInt<std::int64_t>(o, "uptime_7d_pct");
  out.goldenPasses = json::optionalInt<std::int64_t>(o, "golden_passes");
  out.payoutFrozen = json::optionalBool(o, "payout_frozen");
  out.integrity = json::optionalDouble(o, "integrity");
  out.meetsPayoutGate = json::optionalBool(o, "meets_payout_gate");
  out.checksNeeded = json::optionalInt<std::int64_t>(o, "payout_gate_checks_needed");
  return out;
}

DevicesDTO DevicesDTO::fromJson(const Json& o) {
  json::asObject(o, "");
  return {record_json::requireRecordList(o, "devices", DeviceDTO::fromJson)};
}

std::optional<DeviceReliabilitySnapshot> DevicesDTO::snapshotFor(std::string_view deviceId, Instant fetchedAt) const {
  auto device = std::find_if(devices.begin(), devices.end(), [&](const DeviceDTO& d) { return d.id == deviceId; });
  if (device == devices.end()) return std::nullopt;
  DeviceReliabilitySnapshot out;
  out.score = clampScore(device->reliability);
  if (device->integrity) out.integrity = clampScore(*device->integrity);
  out.uptime7dPct = device->uptime7dPct.value_or(0);
  out.goldenPasses = device->goldenPasses.value_or(0);
  out.payoutFrozen = device->payoutFrozen.value_or(false);
  out.serverMeetsPayoutGate = device->meetsPayoutGate;
  out.checksNeeded = device->checksNeeded;
  out.fetchedAt = fetchedAt;
  return out;
}

EarningsDTO::PayoutDTO EarningsDTO::PayoutDTO::fromJson(const Json& o) {
  return {json::requireString(o, "id"), json::requireDouble(o, "week_start"), json::requireDouble(o, "amount_usd"),
          json::requireString(o, "status")};
}

EarningsDTO EarningsDTO::fromJson(const Json& o) {
  json::asObject(o, "");
  EarningsDTO out;
  out.todayUSD = json::requireDouble(o, "today_usd");
  out.last7USD = json::requireDouble(o, "last7_usd");
  out.pendingUSD = json::requireDouble(o, "pending_usd");
  out.payableUSD = json::optionalDouble(o, "payable_usd");
  out.heldUSD = json::optionalDouble(o, "held_usd");
  out.payoutHoldReason = json::optionalString(o, "payout_hold_reason");
  out.lifetimeUSD = json::optionalDouble(o, "lifetime_usd");
  out.paidJobsToday = json::optionalInt<std::int64_t>(o, "paid_jobs_today");
  out.payouts = record_json::requireRecordList(o, "payouts", PayoutDTO::fromJson);
  return out;
}

EarningsSummary EarningsDTO::toSummary() const {
  EarningsSummary out;
  out.todayUSD = amount(todayUSD, "today_usd");
  out.last7USD = amount(last7USD, "last7_usd");
  out.pendingUSD = amount(pendingUSD, "pending_usd");
  out.payableUSD = amount(payableUSD.value_or(pendingUSD), "payable_usd");
  out.heldUSD = amount(heldUSD.value_or(0), "held_usd");
  out.payoutHoldReason = payoutHoldReason;
  out.lifetimeUSD = amount(lifetimeUSD.value_or(pendingUSD), "lifetime_usd");
  out.payouts.reserve(payouts.size());
  for (const PayoutDTO& payout : payouts)
    out.payouts.push_back({payout.id, Instant::fromUnixMilliseconds(payout.weekStart), amount(payout.amountUSD, "amount_usd"),
                           payout.status});
  out.paidJobsToday = paidJobsToday;
  return out;
}

Json LegalAcceptRequest::toJson() const {
  Json out = Json::object();
  out["document"] = document;
  return out;
}

LegalAcceptResponse LegalAcceptResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireString(o, "document"), json::requireString(o, "version"), json::requireBool(o, "accepted")};
}

ProviderTrustDevice ProviderTrustDevice::fromJson(const Json& o) {
  ProviderTrustDevice out;
  out.deviceId = json::requireString(o, "device_id");
  out.reliability = json::requireDouble(o, "reliability");
  out.trustState = json::requireString(o, "trust_state");
  out.trustScore = json::optionalDouble(o, "trust_score");
  out.trustBlockers = record_json::requireStringList(o, "trust_blockers");
  out.trustEvaluatedAt = json::optionalDouble(o, "trust_evaluated_at");
  out.vetted = json::requireBool(o, "vetted");
  out.vettedAt = json::optionalDouble(o, "vetted_at");
  out.vettedExpiresAt = json::optionalDouble(o, "vetted_expires_at");
  out.quarantinedAt = json::optionalDouble(o, "quarantined_at");
  out.quarantineReason = json::optionalString(o, "quarantine_reason");
  out.lastHeartbeatAt = json::optionalDouble(o, "last_heartbeat_at");
  return out;
}

ProviderTrustStatusResponse ProviderTrustStatusResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireString(o, "evaluator_mode"),
          record_json::requireRecordList(o, "devices", ProviderTrustDevice::fromJson)};
}

ConnectStatusResponse ConnectStatusResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireBool(o, "has_account"), json::requireBool(o, "charges_enabled"),
          json::requireBool(o, "payouts_enabled"), record_json::requireStringList(o, "requirements_due")};
}

ConnectLinkResponse ConnectLinkResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireString(o, "account_link")};
}

}  // namespace tolvane
