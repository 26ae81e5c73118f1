// Account, earnings, legal, trust, payout and electricity-rate endpoints.
#include <charconv>
#include <cmath>

#include "app/api_client.h"

namespace tolvane {

boost::asio::awaitable<std::optional<DeviceReliabilitySnapshot>> APIClient::deviceReliability(
    std::string token, std::string deviceId) const {
  json::Json reply = co_await send("v1/me/devices", "GET", std::nullopt, std::move(token));
  co_return DevicesDTO::fromJson(reply).snapshotFor(deviceId, Instant::fromWallTime(clock_->wallNow()));
}

boost::asio::awaitable<EarningsSummary> APIClient::earnings(std::string token,
                                                            std::optional<std::string> deviceId) const {
  std::vector<QueryItem> query;
  if (deviceId) query.push_back({"device_id", std::move(*deviceId)});
  json::Json reply = co_await send("v1/me/earnings", "GET", std::nullopt, std::move(token), std::move(query));
  co_return EarningsDTO::fromJson(reply).toSummary();
}

boost::asio::awaitable<LegalDocumentsResponse> APIClient::legalDocuments(std::string token) const {
  json::Json reply = co_await send("v1/legal/documents", "GET", std::nullopt, std::move(token));
  co_return LegalDocumentsResponse::fromJson(reply);
}

boost::asio::awaitable<LegalAcceptResponse> APIClient::acceptProviderAgreement(std::string token) const {
  LegalAcceptRequest request{std::string(LegalDocumentsResponse::kProviderAgreementId)};
  json::Json body = request.toJson();
  json::Json reply = co_await send("v1/legal/accept", "POST", std::move(body), std::move(token));
  co_return LegalAcceptResponse::fromJson(reply);
}

boost::asio::awaitable<ProviderTrustStatusResponse> APIClient::providerTrustStatus(std::string token) const {
  json::Json reply = co_await send("v1/providers/trust-status", "GET", std::nullopt, std::move(token));
  co_return ProviderTrustStatusResponse::fromJson(reply);
}

boost::asio::awaitable<ConnectStatusResponse> APIClient::connectStatus(std::string token) const {
  json::Json reply = co_await send("v1/providers/connect/status", "GET", std::nullopt, std::move(token));
  co_return ConnectStatusResponse::fromJson(reply);
}

boost::asio::awaitable<ConnectLinkResponse> APIClient::connectOnboardingLink(std::string token) const {
  json::Json reply = co_await send("v1/providers/connect/onboard", "POST", std::nullopt, std::move(token));
  co_return ConnectLinkResponse::fromJson(reply);
}

boost::asio::awaitable<RateLookupResponse> APIClient::rateLookup(std::string token, double latitude,
                                                                 double longitude) const {
  std::vector<QueryItem> query{{"lat", rateLookupCoordinate(latitude)}, {"lon", rateLookupCoordinate(longitude)}};
  json::Json reply = co_await send("v1/energy/rates", "GET", std::nullopt, std::move(token), std::move(query));
  co_return RateLookupResponse::fromJson(reply);
}

std::string APIClient::rateLookupCoordinate(double degrees) {
  const double rounded = std::round(degrees * 100) / 100;  // std::round takes halves away from zero
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rounded);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A whole number keeps its ".0"; exponent forms and non-finite values stay as written.
  if (std::isfinite(rounded) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace tolvane
