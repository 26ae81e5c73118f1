#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {

// Trust anchors for server certificates. TLS 1.2 is always the minimum.
struct TlsSettings {
  bool systemTrustAnchors = true;
  std::vector<std::string> extraTrustAnchorsPem;  // PEM certificates
};

// Runs after the chain has been verified against the anchors and the host
// name. chainPins holds the public-key pin of each certificate of the
// verified chain, leaf first (nullopt where the key cannot be exported).
// Returning false refuses the server.
using ServerTrustEvaluator = std::function<bool(
    std::string_view host, const std::vector<std::optional<std::string>>& chainPins)>;

#if TOLVANE_TESTING
// Test builds only: every session also trusts this anchor from now on.
void addTestingTrustAnchor(std::string pem);
#endif

}  // namespace tolvane::http
