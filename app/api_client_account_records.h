// Wire records of the account, earnings, legal, trust and payout calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/earnings_records.h"
#include "app/instant.h"
#include "platform/exec/time_point.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// Reply of "v1/me/devices".
struct DevicesDTO {
  struct DeviceDTO {
    std::string id;
    double reliability = 0;
    std::optional<std::int64_t> uptime7dPct;
    std::optional<std::int64_t> goldenPasses;
    std::optional<bool> payoutFrozen;
    std::optional<double> integrity;
    std::optional<bool> meetsPayoutGate;
    std::optional<std::int64_t> checksNeeded;

    static DeviceDTO fromJson(const json::Json& object);
  };

  std::vector<DeviceDTO> devices;

  // The first entry whose id equals `deviceId` exactly, as this Mac's
  // reliability snapshot taken at `fetchedAt`; none when it is not listed.
  std::optional<DeviceReliabilitySnapshot> snapshotFor(std::string_view deviceId, Instant fetchedAt) const;

  static DevicesDTO fromJson(const json::Json& object);
};

// Reply of "v1/me/earnings"; amounts in US dollars.
struct EarningsDTO {
  struct PayoutDTO {
    std::string id;
    exec::UnixMilliseconds weekStart{};
    double amountUSD = 0;
    std::string status;

    static PayoutDTO fromJson(const json::Json& object);
  };

  double todayUSD = 0;
  double last7USD = 0;
  double pendingUSD = 0;
  std::optional<double> payableUSD;
  std::optional<double> heldUSD;
  std::optional<std::string> payoutHoldReason;
  std::optional<double> lifetimeUSD;
  std::optional<std::int64_t> paidJobsToday;
  std::vector<PayoutDTO> payouts;

  // Payable and lifetime default to the pending amount, held to zero.
  EarningsSummary toSummary() const;

  static EarningsDTO fromJson(const json::Json& object);
};

struct LegalAcceptRequest {
  std::string document;
  json::Json toJson() const;
};

struct LegalAcceptResponse {
  std::string document;
  std::string version;
  bool accepted = false;
  static LegalAcceptResponse fromJson(const json::Json& object);
};

// One of the owner's Macs as the trust policy sees it; the times are kept as
// the coordinator sent them.
struct ProviderTrustDevice {
  std::string deviceId;
  double reliability = 0;
  std::string trustState;
  std::optional<double> trustScore;
  std::vector<std::string> trustBlockers;
  std::optional<double> trustEvaluatedAt;
  bool vetted = false;
  std::optional<double> vettedAt;
  std::optional<exec::UnixMilliseconds> vettedExpiresAt;
  std::optional<double> quarantinedAt;
  std::optional<std::string> quarantineReason;
  std::optional<double> lastHeartbeatAt;

  static ProviderTrustDevice fromJson(const json::Json& object);
};

struct ProviderTrustStatusResponse {
  std::string evaluatorMode;
  std::vector<ProviderTrustDevice> devices;
  static ProviderTrustStatusResponse fromJson(const json::Json& object);
};

// The owner's payout account.
struct ConnectStatusResponse {
  bool hasAccount = false;
  bool chargesEnabled = false;
  bool payoutsEnabled = false;
  std::vector<std::string> requirementsDue;
  static ConnectStatusResponse fromJson(const json::Json& object);
};

struct ConnectLinkResponse {
  std::string accountLink;  // the payout provider's onboarding page
  static ConnectLinkResponse fromJson(const json::Json& object);
};

}  // namespace tolvane
