#include "app/session_records.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

Json LoginRequest::toJson() const {
  Json out = Json::object();
  out["email"] = email;
  out["password"] = password;
  return out;
}

Json MacAppHandoffRedeemRequest::toJson() const { return Json{{"code", code}}; }

LoginResponse LoginResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  LoginResponse out;
  out.token = json::requireString(o, "token");
  out.refreshToken = json::optionalString(o, "refresh_token");
  out.userId = json::requireString(o, "user_id");
  out.email = json::requireString(o, "email");
  out.fullName = json::requireString(o, "full_name");
  out.emailVerifiedAt = json::optionalDouble(o, "email_verified_at");
  out.expiresIn = json::requireInt<std::int64_t>(o, "expires_in");
  return out;
}

UserSession UserSession::fromLogin(const LoginResponse& reply, std::optional<std::string> fallbackRefreshToken,
                                   Instant now) {
  UserSession out;
  out.token = reply.token;
  out.refreshToken = reply.refreshToken ? reply.refreshToken : std::move(fallbackRefreshToken);
  out.userId = reply.userId;
  out.email = reply.email;
  out.fullName = reply.fullName;
  out.expiresAt = now.advancedBy(static_cast<double>(reply.expiresIn));
  if (reply.emailVerifiedAt) out.emailVerifiedAt = Instant::fromUnixMilliseconds(*reply.emailVerifiedAt);
  return out;
}

UserSession UserSession::verified(std::string newToken, double emailVerifiedAtMs) const {
  UserSession out = *this;
  out.token = std::move(newToken);
  out.emailVerifiedAt = Instant::fromUnixMilliseconds(emailVerifiedAtMs);
  return out;
}

Json UserSession::toJson() const {
  Json out = Json::object();
  out["token"] = token;
  record_json::putOptional(out, "refreshToken", refreshToken);
  out["userId"] = userId;
  out["email"] = email;
  out["fullName"] = fullName;
  out["expiresAt"] = record_json::encodeInstant(expiresAt);
  if (emailVerifiedAt) out["emailVerifiedAt"] = record_json::encodeInstant(*emailVerifiedAt);
  return out;
}

UserSession UserSession::fromJson(const Json& o) {
  json::asObject(o, "");
  UserSession out;
  out.token = json::requireString(o, "token");
  out.refreshToken = json::optionalString(o, "refreshToken");
  out.userId = json::requireString(o, "userId");
  out.email = json::requireString(o, "email");
  out.fullName = json::requireString(o, "fullName");
  out.expiresAt = record_json::requireInstant(o, "expiresAt");
  out.emailVerifiedAt = record_json::optionalInstant(o, "emailVerifiedAt");
  return out;
}

std::optional<UserSession> UserSession::restore(std::string_view stored) {
  try {
    return fromJson(json::parse(stored));
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace tolvane
