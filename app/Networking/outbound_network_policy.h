#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// The rules every URL aimed at the coordinator passes before a byte is sent.
// Stateless; callable from any thread.
class OutboundNetworkPolicy {
 public:
  class PolicyError : public DomainError {
   public:
    static constexpr const auto& kDomain = error_domain::kOutboundNetworkPolicy;
    enum class Kind {
      unsupportedScheme,
      disallowedHost,
      unexpectedPort,
      malformedURL,
      userInfoNotAllowed,
      artifactPathNotAllowed,
    };

    static PolicyError unsupportedScheme(std::string scheme);
    static PolicyError disallowedHost(std::string host);
    static PolicyError unexpectedPort(std::int64_t port);
    static PolicyError malformedURL();
    static PolicyError userInfoNotAllowed();
    static PolicyError artifactPathNotAllowed();

    Kind kind() const noexcept { return kind_; }
    // The lowercased scheme or host, or the port in decimal; empty otherwise.
    const std::string& payload() const noexcept { return payload_; }
    // The text callers show or log.
    std::string description() const { return what(); }

   private:
    PolicyError(Kind kind, std::string payload, const std::string& description)
        : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
  };

  // Trims Unicode white space and line breaks, parses, then applies the URL form.
  static boost::urls::url validateControlPlane(std::string_view text, bool websocket);
  // Gives back the URL unchanged, or throws PolicyError.
  static boost::urls::url_view validateControlPlane(boost::urls::url_view url, bool websocket);
  static boost::urls::url_view validateArtifactBridge(boost::urls::url_view url,
                                                      bool allowResultName);
  // True only for an artifact-bridge URL and an address in 198.18.0.0/15.
  static bool permitsArtifactBridgeOverlayAddress(std::string_view address,
                                                  boost::urls::url_view url) noexcept;
};

}  // namespace tolvane
