#include "app/Networking/pinned_session.h"

#include <memory>

#include "app/Networking/pinned_delegate.h"

namespace tolvane {
namespace {

std::unique_ptr<http::Session> makeSession(PinnedDelegate::RedirectPolicy redirectPolicy) {
  auto delegate = std::make_shared<const PinnedDelegate>(redirectPolicy);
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

}  // namespace

http::Session& PinnedSession::pinned() {
  static const std::unique_ptr<http::Session> session =
      makeSession(PinnedDelegate::RedirectPolicy::controlPlane);
  return *session;
}

http::Session& PinnedSession::artifactBridge() {
  static const std::unique_ptr<http::Session> session =
      makeSession(PinnedDelegate::RedirectPolicy::artifactBridge);
  return *session;
}

}  // namespace tolvane
