/*
 * Turns the outbound URL policy and the pin table into yes-or-no answers for a session's
 * callbacks.
 */
#include "app/Networking/pinned_delegate.h"

#include <algorithm>
#include <cctype>

#include "app/Networking/outbound_network_policy.h"

namespace tolvane {

bool PinnedDelegate::shouldFollowRedirect(const std::optional<boost::urls::url>& url) const {
  if (!url) return false;
  try {
    if (redirectPolicy_ == RedirectPolicy::controlPlane) {
      // With the websocket flag false, a redirect to a wss URL is refused even on an allowed host.
      OutboundNetworkPolicy::validateControlPlane(boost::urls::url_view(*url), false);
    } else {
      // True lets the redirect target carry a result name, as in "?name=out.json".
      OutboundNetworkPolicy::validateArtifactBridge(boost::urls::url_view(*url), true);
    }
  } catch (const OutboundNetworkPolicy::PolicyError&) {
    return false;
  }
  return true;
}

bool PinnedDelegate::evaluate(std::string_view host,
                              const std::vector<std::optional<std::string>>& chainPins) const {
  // The table's keys are lower case, so the host is lowered before the lookup.
  std::string lowered(host);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto entry = pins_.find(lowered);
  if (entry == pins_.end() || entry->second.empty()) return true;
  const std::set<std::string>& pins = entry->second;
  // Certificates without a pin value are skipped and cannot match.
  return std::any_of(chainPins.begin(), chainPins.end(),
                     [&](const auto& pin) { return pin && pins.contains(*pin); });
}

}  // namespace tolvane
