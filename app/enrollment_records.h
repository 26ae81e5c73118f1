// Body and reply of the enrolment call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/capability_profile.h"
#include "app/provider_update_policy.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct EnrollRequest {
  CapabilityProfile capability;
  std::optional<std::string> fingerprint;

  json::Json toJson() const;
};

struct EnrollResponse {
  static constexpr std::string_view kPendingAgreement = "pending_agreement";

  std::string deviceId;
  std::string wsURL;
  std::optional<bool> legacyArch;
  std::optional<ProviderUpdatePolicy> updatePolicy;
  std::optional<std::string> enrollmentState;

  bool isLegacyArch() const noexcept { return legacyArch.value_or(false); }
  // Work is held back until the owner accepts the provider agreement.
  bool agreementPending() const noexcept { return enrollmentState == kPendingAgreement; }

  static EnrollResponse fromJson(const json::Json& object);
};

}  // namespace tolvane
