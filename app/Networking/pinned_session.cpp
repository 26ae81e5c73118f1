/*
 * Builds HTTP sessions whose trust and redirect callbacks ask one immutable delegate, and keeps a
 * shared session for each redirect rule.
 */
#include "app/Networking/pinned_session.h"

#include <memory>


namespace tolvane {

std::unique_ptr<http::Session> PinnedSession::create(PinnedDelegate::RedirectPolicy redirectPolicy, PinSets pins) {
  // Both lambdas hold a copy of this pointer, which keeps the delegate alive after create returns.
  auto delegate = std::make_shared<const PinnedDelegate>(redirectPolicy, std::move(pins));
  http::SessionConfig config;
  config.tls.systemTrustAnchors = true;  // test builds add their CA through the http layer
  config.serverTrust = [delegate](std::string_view host, const auto& chainPins) {
    return delegate->evaluate(host, chainPins);
  };
  config.redirectPolicy = [delegate](const std::optional<boost::urls::url>& url) {
    return delegate->shouldFollowRedirect(url);
  };
  return std::make_unique<http::Session>(std::move(config));
}

http::Session& PinnedSession::pinned() {
  // A static local is initialised once even when several threads make the first call together.
  static const std::unique_ptr<http::Session> session =
      create(PinnedDelegate::RedirectPolicy::controlPlane);
  return *session;
}

http::Session& PinnedSession::artifactBridge() {
  static const std::unique_ptr<http::Session> session =
      create(PinnedDelegate::RedirectPolicy::artifactBridge);
  return *session;
}

}  // namespace tolvane
