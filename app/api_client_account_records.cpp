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

constexpr auto mapDevice = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("reliability", r.reliability);
  io.optional("uptime_7d_pct", r.uptime7dPct);
  io.optional("golden_passes", r.goldenPasses);
  io.optional("payout_frozen", r.payoutFrozen);
  io.optional("integrity", r.integrity);
  io.optional("meets_payout_gate", r.meetsPayoutGate);
  io.optional("payout_gate_checks_needed", r.checksNeeded);
};

constexpr auto mapDevices = [](auto& io, auto& r) { io.required("devices", r.devices); };

constexpr auto mapPayout = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("week_start", r.weekStart);
  io.required("amount_usd", r.amountUSD);
  io.required("status", r.status);
};

constexpr auto mapEarnings = [](auto& io, auto& r) {
  io.required("today_usd", r.todayUSD);
  io.required("last7_usd", r.last7USD);
  io.required("pending_usd", r.pendingUSD);
  io.optional("payable_usd", r.payableUSD);
  io.optional("held_usd", r.heldUSD);
  io.optional("payout_hold_reason", r.payoutHoldReason);
  io.optional("lifetime_usd", r.lifetimeUSD);
  io.optional("paid_jobs_today", r.paidJobsToday);
  io.required("payouts", r.payouts);
};

constexpr auto mapLegalAccept = [](auto& io, auto& r) { io.required("document", r.document); };

constexpr auto mapLegalAcceptReply = [](auto& io, auto& r) {
  io.required("document", r.document);
  io.required("version", r.version);
  io.required("accepted", r.accepted);
};

constexpr auto mapTrustDevice = [](auto& io, auto& r) {
  io.required("device_id", r.deviceId);
  io.required("reliability", r.reliability);
  io.required("trust_state", r.trustState);
  io.optional("trust_score", r.trustScore);
  io.required("trust_blockers", r.trustBlockers);
  io.optional("trust_evaluated_at", r.trustEvaluatedAt);
  io.required("vetted", r.vetted);
  io.optional("vetted_at", r.vettedAt);
  io.optional("vetted_expires_at", r.vettedExpiresAt);
  io.optional("quarantined_at", r.quarantinedAt);
  io.optional("quarantine_reason", r.quarantineReason);
  io.optional("last_heartbeat_at", r.lastHeartbeatAt);
};

constexpr auto mapTrustStatus = [](auto& io, auto& r) {
  io.required("evaluator_mode", r.evaluatorMode);
  io.required("devices", r.devices);
};

constexpr auto mapConnectStatus = [](auto& io, auto& r) {
  io.required("has_account", r.hasAccount);
  io.required("charges_enabled", r.chargesEnabled);
  io.required("payouts_enabled", r.payoutsEnabled);
  io.required("requirements_due", r.requirementsDue);
};

constexpr auto mapConnectLink = [](auto& io, auto& r) { io.required("account_link", r.accountLink); };

}  // namespace

DevicesDTO::DeviceDTO DevicesDTO::DeviceDTO::fromJson(const Json& o) {
  return record_mapping::decode<DeviceDTO>(o, mapDevice);
}

DevicesDTO DevicesDTO::fromJson(const Json& o) { return record_mapping::decode<DevicesDTO>(o, mapDevices); }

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
  return record_mapping::decode<PayoutDTO>(o, mapPayout);
}

EarningsDTO EarningsDTO::fromJson(const Json& o) { return record_mapping::decode<EarningsDTO>(o, mapEarnings); }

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
    out.payouts.push_back({payout.id, Instant::fromUnixMilliseconds(payout.weekStart.time_since_epoch().count()), amount(payout.amountUSD, "amount_usd"),
                           payout.status});
  out.paidJobsToday = paidJobsToday;
  return out;
}

Json LegalAcceptRequest::toJson() const { return record_mapping::encode(*this, mapLegalAccept); }

LegalAcceptResponse LegalAcceptResponse::fromJson(const Json& o) {
  return record_mapping::decode<LegalAcceptResponse>(o, mapLegalAcceptReply);
}

ProviderTrustDevice ProviderTrustDevice::fromJson(const Json& o) {
  return record_mapping::decode<ProviderTrustDevice>(o, mapTrustDevice);
}

ProviderTrustStatusResponse ProviderTrustStatusResponse::fromJson(const Json& o) {
  return record_mapping::decode<ProviderTrustStatusResponse>(o, mapTrustStatus);
}

ConnectStatusResponse ConnectStatusResponse::fromJson(const Json& o) {
  return record_mapping::decode<ConnectStatusResponse>(o, mapConnectStatus);
}

ConnectLinkResponse ConnectLinkResponse::fromJson(const Json& o) {
  return record_mapping::decode<ConnectLinkResponse>(o, mapConnectLink);
}

}  // namespace tolvane
