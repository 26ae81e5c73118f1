// The failure code sent as "failure_code" beside the reason of every failed
// terminal frame, always derived from the reason text.
#pragma once

#include <optional>
#include <string_view>

namespace tolvane {

enum class ProviderFailureCode {
  policyBlocked,
  capacityBusy,
  transientDevice,
  executionTimeout,
  runnerError,
  unsupportedRuntime,
  inputRejected,
};

std::string_view toWire(ProviderFailureCode code) noexcept;
std::optional<ProviderFailureCode> providerFailureCodeFromWire(std::string_view text) noexcept;

// Total and pure: first matching rule wins; prefixes are exact, two phrases
// are looked for anywhere regardless of letter case.
ProviderFailureCode classify(std::string_view reason);

}  // namespace tolvane
