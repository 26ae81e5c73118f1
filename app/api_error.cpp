/*
 * Builds the errors of the control-plane client, each with a kind, a status, a message and a
 * user-facing description. A failed reply enters through fromFailedReply, which has
 * ErrorEnvelope::read pick the members out of the JSON body and then lets the code choose the
 * kind. Kinds other than httpError carry status 0.
 */
#include "app/api_error.h"

#include "platform/json/strict_json.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

std::optional<ErrorEnvelope> ErrorEnvelope::read(std::string_view body) {
  try {
    json::Json object = json::parse(body);
    if (!object.is_object()) return std::nullopt;
    return ErrorEnvelope{json::optionalString(object, "error"), json::optionalString(object, "code")};
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

APIError APIError::httpError(std::int64_t status, std::string message) {
  // Put together before the message is moved into the error: 400 with "Bad input" gives "Bad input
  // (HTTP 400)".
  std::string description = message + " (HTTP " + std::to_string(status) + ")";
  return APIError(Kind::httpError, status, std::move(message), description);
}

APIError APIError::appleSiliconRequired(std::string message) {
  std::string description = message;
  return APIError(Kind::appleSiliconRequired, 0, std::move(message), description);
}

APIError APIError::networkPolicyRejected() {
  return APIError(Kind::networkPolicyRejected, 0, {}, "Tolvane refused an unapproved network destination.");
}

APIError APIError::deviceRemoved() {
  return APIError(Kind::deviceRemoved, 0, {},
                  "This computer was removed from your account. Sign in again to reconnect it.");
}

APIError APIError::mfaRequired() {
  return APIError(Kind::mfaRequired, 0, {},
                  "This account uses two-factor authentication. Sign in at " + std::string(kWebsiteHost) +
                      ", then use the app link there to finish connecting this computer.");
}

APIError APIError::fromFailedReply(std::int64_t status, std::string_view body) {
  const std::optional<ErrorEnvelope> envelope = ErrorEnvelope::read(body);
  std::string message;
  if (envelope && envelope->error) {
    message = *envelope->error;
  } else if (unicode::isValidUtf8(body)) {
    // Without an error text the body itself is shown, so a 502 with "<html>" reads "<html> (HTTP
    // 502)".
    message = std::string(body);
  } else {
    message = "HTTP " + std::to_string(status);
  }
  // A missing code equals neither string and falls through to httpError. For device_removed the
  // message worked out above is dropped in favour of the fixed text.
  if (envelope && envelope->code == "apple_silicon_required") return appleSiliconRequired(std::move(message));
  if (envelope && envelope->code == "device_removed") return deviceRemoved();
  return httpError(status, std::move(message));
}

}  // namespace tolvane
