/*
 * Maps sign-in records to and from JSON and turns a server reply into the session the app stores.
 * A reply is decoded first, then fromLogin converts its relative lifetime and Unix times into
 * instants, and the session's own mapping writes and reads the stored form.
 */
#include "app/session_records.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

namespace {
constexpr auto mapLogin = [](auto& io, auto& r) {
  io.required("email", r.email);
  io.required("password", r.password);
};

constexpr auto mapHandoff = [](auto& io, auto& r) { io.required("code", r.code); };

constexpr auto mapLoginResponse = [](auto& io, auto& r) {
  io.required("token", r.token);
  io.optional("refresh_token", r.refreshToken);
  io.required("user_id", r.userId);
  io.required("email", r.email);
  io.required("full_name", r.fullName);
  io.optional("email_verified_at", r.emailVerifiedAt);
  io.required("expires_in", r.expiresIn);
};

// The stored form uses camelCase keys, unlike the snake_case reply, so the two mappings cannot be
// exchanged. Renaming a required key here would make sessions already stored fail to restore,
// which signs their users out.
constexpr auto mapSession = [](auto& io, auto& r) {
  io.required("token", r.token);
  io.optional("refreshToken", r.refreshToken);
  io.required("userId", r.userId);
  io.required("email", r.email);
  io.required("fullName", r.fullName);
  io.required("expiresAt", r.expiresAt);
  io.optional("emailVerifiedAt", r.emailVerifiedAt);
};
}  // namespace

Json LoginRequest::toJson() const { return record_mapping::encode(*this, mapLogin); }

Json MacAppHandoffRedeemRequest::toJson() const { return record_mapping::encode(*this, mapHandoff); }

LoginResponse LoginResponse::fromJson(const Json& o) {
  return record_mapping::decode<LoginResponse>(o, mapLoginResponse);
}

UserSession UserSession::fromLogin(const LoginResponse& reply, std::optional<std::string> fallbackRefreshToken,
                                   Instant now) {
  UserSession out;
  out.token = reply.token;
  // A refresh reply may omit the refresh token; the one already held is then kept, so the session
  // can be refreshed again. With neither, the field stays empty.
  out.refreshToken = reply.refreshToken ? reply.refreshToken : std::move(fallbackRefreshToken);
  out.userId = reply.userId;
  out.email = reply.email;
  out.fullName = reply.fullName;
  // The reply gives a lifetime, not a time: expires_in 3600 becomes 3600 seconds after `now`, so
  // `now` should be the moment of receipt.
  out.expiresAt = now.advancedBy(std::chrono::seconds(reply.expiresIn));
  if (reply.emailVerifiedAt) {
    out.emailVerifiedAt = Instant::fromUnixMilliseconds(reply.emailVerifiedAt->time_since_epoch().count());
  }
  return out;
}

// Works on a copy and leaves this session untouched. The expiry is carried over even though the
// token is new.
UserSession UserSession::verified(std::string newToken, exec::UnixMilliseconds emailVerifiedAt) const {
  UserSession out = *this;
  out.token = std::move(newToken);
  out.emailVerifiedAt = Instant::fromUnixMilliseconds(emailVerifiedAt.time_since_epoch().count());
  return out;
}

Json UserSession::toJson() const { return record_mapping::encode(*this, mapSession); }
UserSession UserSession::fromJson(const Json& o) { return record_mapping::decode<UserSession>(o, mapSession); }

// Malformed text and missing or mistyped keys both arrive as JsonError and give an empty result;
// other exceptions pass through to the caller.
std::optional<UserSession> UserSession::restore(std::string_view stored) {
  try {
    return fromJson(json::parse(stored));
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace tolvane
