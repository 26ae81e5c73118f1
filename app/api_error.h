#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// The error body the control plane returns with a failed call.
struct ErrorEnvelope {
  std::optional<std::string> error;
  std::optional<std::string> code;

  // Nothing when the body is not a JSON object or a member has another type.
  static std::optional<ErrorEnvelope> read(std::string_view body);
};

// The control-plane client's error; what() is the user-facing description.
class APIError : public DomainError {
 public:
  enum class Kind { httpError, appleSiliconRequired, networkPolicyRejected, deviceRemoved, mfaRequired };
  static constexpr const auto& kDomain = error_domain::kAPI;

  // The product website named in the two-factor message (a deployment setting).
  static constexpr std::string_view kWebsiteHost = "tolvane.net";

  static APIError httpError(std::int64_t status, std::string message);
  static APIError appleSiliconRequired(std::string message);
  static APIError networkPolicyRejected();
  static APIError deviceRemoved();
  static APIError mfaRequired();

  // The error for a reply whose status lies outside 200 to 299.
  static APIError fromFailedReply(std::int64_t status, std::string_view body);

  Kind kind() const noexcept { return kind_; }
  std::int64_t status() const noexcept { return status_; }          // httpError only
  const std::string& message() const noexcept { return message_; }  // httpError, appleSiliconRequired
  std::string errorDescription() const { return what(); }

 private:
  APIError(Kind kind, std::int64_t status, std::string message, const std::string& description)
      : DomainError(kDomain, static_cast<int>(kind), description),
        kind_(kind),
        status_(status),
        message_(std::move(message)) {}
  Kind kind_;
  std::int64_t status_;
  std::string message_;
};

}  // namespace tolvane
