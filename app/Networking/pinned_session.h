#pragma once

#include <memory>

#include "app/Networking/pinned_delegate.h"
#include "platform/http/session.h"

namespace tolvane {

// The two shared HTTPS sessions for all coordinator traffic. Both require
// TLS 1.2 or later, verify the chain and host name against the system's
// anchors, then apply the host's public-key pins; they differ only in which
// redirects they follow. Created once, on first use.
class PinnedSession {
 public:
  // Control-plane API requests, the router WebSocket, manifest fetches,
  // quarantine and diagnostics reports. Follows redirects only to
  // control-plane URLs.
  static http::Session& pinned();
  // Result uploads. Follows redirects only to artifact-bridge URLs.
  static http::Session& artifactBridge();

  // A session of its own with the given rule and pins; the two shared
  // sessions are made this way with the deployment's pins.
  static std::unique_ptr<http::Session> create(PinnedDelegate::RedirectPolicy redirectPolicy,
                                               PinSets pins = deploymentPinSets());
};

}  // namespace tolvane
