// Enrolment, update-policy and sealed-executor key endpoints.
#include "app/api_client.h"

#include "app/device_fingerprint.h"

namespace tolvane {
namespace {

// The last path segment for each of the two steps in which a key is proven.
constexpr std::string_view kChallenge = "challenge";
constexpr std::string_view kProof = "proof";

// The key id travels as one path segment; the dot segments would change the
// path's meaning after normalisation, so they never leave the app.
std::vector<std::string> keyPath(const std::string& keyId, std::string_view action) {
  // An empty id would leave an empty segment in the path. Throwing here means no request is sent;
  // an ordinary id "k1" gives v1/providers/sealed-executor-keys/k1/proof for the proof step.
  if (keyId.empty() || keyId == "." || keyId == "..") throw APIError::networkPolicyRejected();
  return {"v1", "providers", "sealed-executor-keys", keyId, std::string(action)};
}

}  // namespace

// Arguments are taken by value because a coroutine may still need them after its caller's
// expression has ended.
boost::asio::awaitable<EnrollResponse> APIClient::enroll(std::string token, CapabilityProfile capability) const {
  // The fingerprint is taken at the time of the call, not passed in by the caller.
  EnrollRequest request{std::move(capability), DeviceFingerprint::current()};
  json::Json reply = co_await send("v1/providers/enroll", "POST", request.toJson(), std::move(token));
  co_return EnrollResponse::fromJson(reply);
}

boost::asio::awaitable<ProviderUpdatePolicy> APIClient::providerUpdatePolicy(std::string token) const {
  // No body is passed for a GET; the token still goes along as the bearer.
  json::Json reply = co_await send("v1/providers/update-policy", "GET", std::nullopt, std::move(token));
  co_return ProviderUpdatePolicy::fromJson(reply);
}

boost::asio::awaitable<SealedExecutorKeyEnrollResponse> APIClient::registerSealedExecutorKey(
    std::string token, std::string deviceId, SealedExecutorKeyRegistration registration) const {
  // Runs before anything is sent, so a malformed key ends in an exception and not in a request.
  registration.validate();
  json::Json body = json::Json::object();
  body["device_id"] = std::move(deviceId);  // first, then the registration's own fields in their order
  body.update(registration.toJson());
  json::Json reply = co_await send("v1/providers/sealed-executor-keys", "POST", std::move(body), std::move(token));
  co_return SealedExecutorKeyEnrollResponse::fromJson(reply);
}

boost::asio::awaitable<SealedExecutorKeyChallengeResponse> APIClient::challengeSealedExecutorKey(
    std::string token, std::string keyId, std::string deviceId) const {
  // Built first, so an unusable id is rejected before there is a body. The path is handed over as
  // segments, not as joined text, which keeps a "/" inside the id from splitting it: it goes out
  // as %2F.
  std::vector<std::string> path = keyPath(keyId, kChallenge);
  json::Json body = json::Json::object();
  body["device_id"] = std::move(deviceId);
  json::Json reply = co_await sendSegments(std::move(path), "POST", std::move(body), std::move(token));
  co_return SealedExecutorKeyChallengeResponse::fromJson(reply);
}

// Second step after challengeSealedExecutorKey: the key id goes into the path, while the proof
// carries the device id, the challenge id and the signature in the body.
boost::asio::awaitable<SealedExecutorKeyProofResponse> APIClient::proveSealedExecutorKey(
    std::string token, std::string keyId, SealedExecutorKeyProofRequest proof) const {
  std::vector<std::string> path = keyPath(keyId, kProof);
  json::Json reply = co_await sendSegments(std::move(path), "POST", proof.toJson(), std::move(token));
  co_return SealedExecutorKeyProofResponse::fromJson(reply);
}

}  // namespace tolvane
