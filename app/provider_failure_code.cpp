/*
 * Sorts a failure's reason text into one code and converts codes to and from their wire spelling.
 * classify tries its rules from top to bottom and stops at the first match. The wire conversions
 * in both directions read the one table kCodeNames.
 */
#include "app/provider_failure_code.h"

#include "app/wire_names.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace {

constexpr WireNames kCodeNames(std::array<std::pair<ProviderFailureCode, std::string_view>, 7>{{
    {ProviderFailureCode::policyBlocked, "policy_blocked"},
    {ProviderFailureCode::capacityBusy, "capacity_busy"},
    {ProviderFailureCode::transientDevice, "transient_device"},
    {ProviderFailureCode::executionTimeout, "execution_timeout"},
    {ProviderFailureCode::runnerError, "runner_error"},
    {ProviderFailureCode::unsupportedRuntime, "unsupported_runtime"},
    {ProviderFailureCode::inputRejected, "input_rejected"},
}});

// A text shorter than the prefix gives a shorter substring, so the comparison is false and nothing
// throws.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Case-insensitive containment over full case folding, so reasons in any
// letter case (including non-ASCII text around the phrase) match.
bool containsIgnoringCase(std::string_view text, std::string_view phrase) {
  return unicode::caseFold(text).find(unicode::caseFold(phrase)) != std::string::npos;
}

}  // namespace

std::string_view toWire(ProviderFailureCode code) noexcept { return kCodeNames.toWire(code); }
std::optional<ProviderFailureCode> providerFailureCodeFromWire(std::string_view text) noexcept {
  return kCodeNames.fromWire(text);
}

ProviderFailureCode classify(std::string_view reason) {
  if (startsWith(reason, "policy_blocked:")) return ProviderFailureCode::policyBlocked;
  if (startsWith(reason, "engine_busy:") || startsWith(reason, "warming:") || startsWith(reason, "staged_unstarted:"))
    return ProviderFailureCode::capacityBusy;
  // The cap text may follow other words, as in "runner failed: wall-clock cap: 600s", so it is
  // searched for anywhere, but in this letter case only.
  if (reason.find("wall-clock cap:") != std::string_view::npos || startsWith(reason, "execution_timeout:"))
    return ProviderFailureCode::executionTimeout;
  if (containsIgnoringCase(reason, "No runner for type")) return ProviderFailureCode::unsupportedRuntime;
  if (containsIgnoringCase(reason, "invalid input")) return ProviderFailureCode::inputRejected;
  // The empty reason ends here, and so does "input_rejected: ...", because no rule looks for that
  // prefix.
  return ProviderFailureCode::runnerError;
}

}  // namespace tolvane
