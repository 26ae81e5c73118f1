#pragma once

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
};

}  // namespace tolvane
