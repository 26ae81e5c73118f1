// Sign-in and session endpoints.
#include "app/api_client.h"

namespace tolvane {

// Request bodies are built in locals before each co_await: GCC 12 mishandles
// braced temporaries inside an awaited expression.

boost::asio::awaitable<LoginResponse> APIClient::login(std::string email, std::string password) const {
  json::Json body = LoginRequest{std::move(email), std::move(password)}.toJson();
  json::Json reply = co_await send("v1/auth/login", "POST", std::move(body));
  co_return LoginEnvelope::fromJson(reply).toLoginResponse();
}

boost::asio::awaitable<LoginResponse> APIClient::redeemMacAppHandoff(std::string code) const {
  json::Json body = MacAppHandoffRedeemRequest{std::move(code)}.toJson();
  json::Json reply = co_await send("v1/auth/mac-app-handoff/redeem", "POST", std::move(body));
  co_return LoginResponse::fromJson(reply);
}

boost::asio::awaitable<LoginResponse> APIClient::refresh(std::string token,
                                                         std::optional<std::string> refreshToken) const {
  std::optional<json::Json> body;
  std::optional<std::string> bearer;
  if (refreshToken) {
    body = json::Json::object();
    (*body)["refresh_token"] = *refreshToken;
  } else {
    bearer = std::move(token);
  }
  json::Json reply = co_await send("v1/auth/refresh", "POST", std::move(body), std::move(bearer));
  co_return LoginResponse::fromJson(reply);
}

boost::asio::awaitable<VerifyEmailResponse> APIClient::verifyEmail(std::string email, std::string code) const {
  json::Json body = VerifyEmailRequest{std::move(email), std::move(code)}.toJson();
  json::Json reply = co_await send("v1/auth/verify-email", "POST", std::move(body));
  co_return VerifyEmailResponse::fromJson(reply);
}

boost::asio::awaitable<void> APIClient::resendVerification(std::string token) const {
  json::Json reply = co_await send("v1/auth/resend-verification", "POST", std::nullopt, std::move(token));
  const SimpleOK ok = SimpleOK::fromJson(reply);
  // An acknowledgement of false means no code went out; the owner must not be told otherwise.
  if (!ok.ok) throw APIError::httpError(200, "The server did not send a new verification code.");
}

}  // namespace tolvane
