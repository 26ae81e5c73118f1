#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "app/Networking/pin_sets.h"

namespace tolvane {

// The redirect and server-trust decisions of one pinned session. Holds only
// its immutable rule, so callbacks for many requests may run at once.
class PinnedDelegate {
 public:
  enum class RedirectPolicy { controlPlane, artifactBridge };

  explicit PinnedDelegate(RedirectPolicy redirectPolicy, PinSets pins = deploymentPinSets())
      : redirectPolicy_(redirectPolicy), pins_(std::move(pins)) {}

  RedirectPolicy redirectPolicy() const { return redirectPolicy_; }

  // Whether to follow a redirect to url (nullopt: the redirect named none).
  bool shouldFollowRedirect(const std::optional<boost::urls::url>& url) const;

  // Runs after the chain passed verification: with no pins for the host the
  // server is accepted; otherwise one certificate of the chain (leaf first)
  // must carry a pinned key.
  bool evaluate(std::string_view host,
                const std::vector<std::optional<std::string>>& chainPins) const;

 private:
  RedirectPolicy redirectPolicy_;
  PinSets pins_;
};

}  // namespace tolvane
