#include "app/provider_failure_code.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/unicode/unicode.h"

namespace tolvane {

namespace {

constexpr std::array<std::pair<ProviderFailureCode, std::string_view>, 7> kWire = {{
    {ProviderFailureCode::policyBlocked, "policy_blocked"},
    {ProviderFailureCode::capacityBusy, "capacity_busy"},
    {ProviderFailureCode::transientDevice, "transient_device"},
    {ProviderFailureCode::executionTimeout, "execution_timeout"},
    {ProviderFailureCode::runnerError, "runner_error"},
    {ProviderFailureCode::unsupportedRuntime, "unsupported_runtime"},
    {ProviderFailureCode::inputRejected, "input_rejected"},
}};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Case-insensitive containment over full case folding, so reasons in any
// letter case (including non-ASCII text around the phrase) match.
bool containsIgnoringCase(std::string_view text, std::string_view phrase) {
  return unicode::caseFold(text).find(unicode::caseFold(phrase)) != std::string::npos;
}

}  // namespace

std::string_view toWire(ProviderFailureCode code) noexcept {
  for (const auto& [c, text] : kWire)
    if (c == code) return text;
  return "runner_error";
}

std::optional<ProviderFailureCode> providerFailureCodeFromWire(std::string_view text) noexcept {
  for (const auto& [c, wire] : kWire)
    if (wire == text) return c;
  return std::nullopt;
}

ProviderFailureCode classify(std::string_view reason) {
  if (startsWith(reason, "policy_blocked:")) return ProviderFailureCode::policyBlocked;
  if (startsWith(reason, "engine_busy:") || startsWith(reason, "warming:") || startsWith(reason, "staged_unstarted:"))
    return ProviderFailureCode::capacityBusy;
  if (reason.find("wall-clock cap:") != std::string_view::npos || startsWith(reason, "execution_timeout:"))
    return ProviderFailureCode::executionTimeout;
  if (containsIgnoringCase(reason, "No runner for type")) return ProviderFailureCode::unsupportedRuntime;
  if (containsIgnoringCase(reason, "invalid input")) return ProviderFailureCode::inputRejected;
  return ProviderFailureCode::runnerError;
}

}  // namespace tolvane
