#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "app/Security/sealed_executor_key_registration.h"
#include "app/api_client_account_records.h"
#include "app/api_client_records.h"
#include "app/api_error.h"
#include "app/capability_profile.h"
#include "app/earnings_records.h"
#include "app/electricity_tariff.h"
#include "app/enrollment_records.h"
#include "app/legal_documents.h"
#include "app/provider_update_policy.h"
#include "app/session_records.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// One query item; an item without a value is written as its bare name.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};

// The app's client of the coordinator's control plane. Holds nothing but its
// base URL and the clock that stamps fetched snapshots; any number of calls
// may run at once. Never retries, refreshes a session or signs out: every
// failure goes back to the caller.
class APIClient {
 public:
  explicit APIClient(boost::urls::url baseURL, std::shared_ptr<exec::Clock> clock)
      : baseURL_(std::move(baseURL)), clock_(std::move(clock)) {}

  const boost::urls::url& baseURL() const noexcept { return baseURL_; }

  // The app's short version, sent as "X-App-Version".
  static const std::string& appVersion();

  // The one request operation. `path` is relative to the base URL, its "/"
  // separating segments. Returns the parsed body of a 2xx reply; throws
  // APIError, json::JsonError (encoding or decoding) or http::Error.
  boost::asio::awaitable<json::Json> send(std::string path, std::string method,
                                          std::optional<json::Json> body = std::nullopt,
                                          std::optional<std::string> token = std::nullopt,
                                          std::vector<QueryItem> query = {}) const;
  // The same with the path given as its segments, each escaped as one segment.
  boost::asio::awaitable<json::Json> sendSegments(std::vector<std::string> segments, std::string method,
                                                  std::optional<json::Json> body,
                                                  std::optional<std::string> token,
                                                  std::vector<QueryItem> query = {}) const;

  // Sign-in and session.
  boost::asio::awaitable<LoginResponse> login(std::string email, std::string password) const;
  boost::asio::awaitable<LoginResponse> redeemMacAppHandoff(std::string code) const;
  boost::asio::awaitable<LoginResponse> refresh(std::string token,
                                                std::optional<std::string> refreshToken) const;
  boost::asio::awaitable<VerifyEmailResponse> verifyEmail(std::string email, std::string code) const;
  // Asks for a new verification code; a reply with "ok" false is a failure.
  boost::asio::awaitable<void> resendVerification(std::string token) const;

  // Enrolment and update policy.
  boost::asio::awaitable<EnrollResponse> enroll(std::string token, CapabilityProfile capability) const;
  boost::asio::awaitable<ProviderUpdatePolicy> providerUpdatePolicy(std::string token) const;

  // Sealed-executor key registration, challenge and proof. A key id that is
  // empty, "." or ".." is refused with networkPolicyRejected before sending.
  // Throws SealedExecutorKeyContractError(invalidRegistration) before sending
  // when the registration is not the compute service's P-256 key.
  boost::asio::awaitable<SealedExecutorKeyEnrollResponse> registerSealedExecutorKey(
      std::string token, std::string deviceId, SealedExecutorKeyRegistration registration) const;
  boost::asio::awaitable<SealedExecutorKeyChallengeResponse> challengeSealedExecutorKey(
      std::string token, std::string keyId, std::string deviceId) const;
  boost::asio::awaitable<SealedExecutorKeyProofResponse> proveSealedExecutorKey(
      std::string token, std::string keyId, SealedExecutorKeyProofRequest proof) const;

  // Account, earnings and payout; every call carries the session's token.
  // This Mac's reliability, or none when the coordinator does not list `deviceId`.
  boost::asio::awaitable<std::optional<DeviceReliabilitySnapshot>> deviceReliability(std::string token,
                                                                                     std::string deviceId) const;
  // The owner's earnings; for one device when `deviceId` is given.
  boost::asio::awaitable<EarningsSummary> earnings(std::string token,
                                                   std::optional<std::string> deviceId = std::nullopt) const;
  boost::asio::awaitable<LegalDocumentsResponse> legalDocuments(std::string token) const;
  // Records the acceptance of the provider agreement; a reply with "accepted"
  // false still succeeds, the caller decides what it means.
  boost::asio::awaitable<LegalAcceptResponse> acceptProviderAgreement(std::string token) const;
  boost::asio::awaitable<ProviderTrustStatusResponse> providerTrustStatus(std::string token) const;
  boost::asio::awaitable<ConnectStatusResponse> connectStatus(std::string token) const;
  boost::asio::awaitable<ConnectLinkResponse> connectOnboardingLink(std::string token) const;
  // The electricity tariffs near a place; the coordinates travel rounded to
  // two decimal places (see rateLookupCoordinate).
  boost::asio::awaitable<RateLookupResponse> rateLookup(std::string token, double latitude, double longitude) const;

  // A coordinate rounded to two decimal places, halves away from zero, as
  // the shortest text that reads back as the same double ("37.77", "3.0", "-0.0").
  static std::string rateLookupCoordinate(double degrees);

 private:
  boost::urls::url baseURL_;
  std::shared_ptr<exec::Clock> clock_;
};

}  // namespace tolvane
