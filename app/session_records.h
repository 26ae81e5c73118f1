// Sign-in records: the request bodies of the sign-in and handoff calls, the
// reply they return, and the signed-in session the app keeps in the keychain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/instant.h"
#include "platform/exec/time_point.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct LoginRequest {
  std::string email;
  std::string password;

  json::Json toJson() const;
};

struct MacAppHandoffRedeemRequest {
  std::string code;

  json::Json toJson() const;
};

struct LoginResponse {
  std::string token;
  std::optional<std::string> refreshToken;
  std::string userId;
  std::string email;
  std::string fullName;
  std::optional<exec::UnixMilliseconds> emailVerifiedAt;
  std::int64_t expiresIn = 0;             // seconds from receipt

  static LoginResponse fromJson(const json::Json& object);
};

struct UserSession {
  // Keychain account under which the encoded session is stored.
  static constexpr std::string_view kKeychainAccount = "user_session";

  std::string token;
  std::optional<std::string> refreshToken;
  std::string userId;
  std::string email;
  std::string fullName;
  Instant expiresAt;
  std::optional<Instant> emailVerifiedAt;

  // A session from a sign-in, handoff or refresh reply received at `now`; the
  // reply's refresh token wins over `fallbackRefreshToken`.
  static UserSession fromLogin(const LoginResponse& reply, std::optional<std::string> fallbackRefreshToken, Instant now);

  // The session after a successful e-mail verification: the verification
  // reply's token and time, other fields kept.
  UserSession verified(std::string newToken, exec::UnixMilliseconds emailVerifiedAt) const;

  // Keys are the field names; instants are seconds since 2001-01-01.
  json::Json toJson() const;
  static UserSession fromJson(const json::Json& object);
  // A stored value that does not decode means nobody is signed in.
  static std::optional<UserSession> restore(std::string_view stored);
};

}  // namespace tolvane
