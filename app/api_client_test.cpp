/*
 * Tests the request layer of APIClient and the sign-in, session and executor key calls built on
 * it. APIClientTest scripts single replies to pin down headers, encoding, error mapping and the
 * limits on destinations. APIClientSessionTest adds working control-plane routes and walks through
 * whole sequences, where tokens, device ids and challenges from one reply feed the next call. The
 * records tests at the end check JSON forms without a server.
 */
#include "app/api_client.h"

#include <gtest/gtest.h>

#include "app/api_client_test_support.h"
#include "app/bundle_identity.h"
#include "platform/crypto/p256.h"
#include "platform/http/http_error.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/control_plane_routes.h"

namespace tolvane {
namespace api_client_test {

namespace asio = boost::asio;
using testing::ControlPlaneRoutes;
using testing::ScriptedResponse;
using testing::TestCoordinator;

using testing::runSync;

using testing::apiErrorOf;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own and a base
// for the session fixture.
class APIClientTest : public testing::APIClientFixture {};

TEST_F(APIClientTest, SendsTheFixedHeadersPathAndQuery) {
  // The route is registered in its encoded form, because the request line carries "a%20b" for the
  // path segment "a b".
  server_.route("POST", "/v1/echo/a%20b", [](testing::ServerExchange& ex) -> asio::awaitable<void> {
    // The handler reads the body to its end before it replies.
    co_await ex.readBody();
    std::string body = R"({"ok":true})";
    co_await ex.respond(200, {}, std::move(body));
  });
  // The second query item has a name but no value, which must come out as a bare "flag" without an
  // equals sign.
  json::Json reply = runSync(client().send("v1/echo/a b", "POST", json::Json{{"x", 1}}, "tok",
                                       {{"device_id", "d 1"}, {"flag", std::nullopt}}));
  EXPECT_EQ(reply, json::Json({{"ok", true}}));
  auto request = onlyRequest();
  EXPECT_EQ(request.target, "/v1/echo/a%20b?device_id=d%201&flag");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-App-Version"), APIClient::appVersion());
  EXPECT_EQ(request.header("X-App-Bundle"), kAppBundleIdentifier);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.body, R"({"x":1})");
}

TEST_F(APIClientTest, TokenAndQueryAreOptional) {
  server_.respondWith("GET", "/v1/x", {.status = 200, .body = "{}"});
  // No token is given, so the Authorization header must be missing altogether. The call further
  // down passes an empty token, which is a different case and does produce the header.
  runSync(client().send("v1/x", "GET"));
  auto bare = onlyRequest();
  EXPECT_EQ(bare.target, "/v1/x");
  EXPECT_FALSE(bare.header("Authorization"));
  EXPECT_EQ(bare.header("Content-Type"), "application/json");  // also without a body
  EXPECT_TRUE(bare.body.empty());
  // Drops the first request so that onlyRequest() can be used once more.
  server_.clearRequests();
  runSync(client().send("v1/x", "GET", std::nullopt, std::string()));
  // "Bearer " goes out; the server's header parser drops the trailing space.
  EXPECT_EQ(onlyRequest().header("Authorization"), "Bearer");
}

TEST_F(APIClientTest, MapsRepliesOutsideTheSuccessRange) {
  struct Case {
    unsigned status;
    std::string body;
    APIError::Kind kind;
    std::string description;
  };
  const std::string html = "<html><body>Bad gateway</body></html>";
  // The first status above the success range is 300, and "device_removed" is recognised there too,
  // so the code decides and not the status 403. Codes are compared with their letter case:
  // "Device_Removed" stays an ordinary httpError. A member of the wrong type, such as "error":5,
  // makes the raw body the message and the code is ignored. For apple_silicon_required without an
  // error text, the body itself is the description. The bytes ff and fe cannot occur in UTF-8, so
  // that row falls back to the status.
  const std::vector<Case> cases = {
      {400, R"({"error":"Bad input"})", APIError::Kind::httpError, "Bad input (HTTP 400)"},
      {403, R"({"code":"device_removed"})", APIError::Kind::deviceRemoved,
       "This computer was removed from your account. Sign in again to reconnect it."},
      {200 + 100, R"({"code":"device_removed"})", APIError::Kind::deviceRemoved,
       "This computer was removed from your account. Sign in again to reconnect it."},
      {403, R"({"error":"Needs Apple silicon","code":"apple_silicon_required"})",
       APIError::Kind::appleSiliconRequired, "Needs Apple silicon"},
      {403, R"({"code":"apple_silicon_required"})", APIError::Kind::appleSiliconRequired,
       R"({"code":"apple_silicon_required"})"},
      {410, R"({"error":5,"code":"device_removed"})", APIError::Kind::httpError,
       R"({"error":5,"code":"device_removed"} (HTTP 410))"},
      {403, R"({"error":"Gone","code":"Device_Removed"})", APIError::Kind::httpError, "Gone (HTTP 403)"},
      {502, html, APIError::Kind::httpError, html + " (HTTP 502)"},
      {500, "", APIError::Kind::httpError, " (HTTP 500)"},
      {503, "\xff\xfe", APIError::Kind::httpError, "HTTP 503 (HTTP 503)"},
      {401, R"({"error":"Session expired"})", APIError::Kind::httpError, "Session expired (HTTP 401)"},
      {300, "{}", APIError::Kind::httpError, "{} (HTTP 300)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Without it the count of one request at the end of the loop would hold for the first case
    // only.
    server_.clearRequests();
    server_.respondWith("GET", "/v1/fail", {.status = c.status, .body = c.body});
    auto error = apiErrorOf(client().send("v1/fail", "GET", std::nullopt, "t"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->errorDescription(), c.description);
    // The cast avoids comparing an unsigned status with a signed one.
    if (c.kind == APIError::Kind::httpError) { EXPECT_EQ(error->status(), static_cast<std::int64_t>(c.status)); }
    EXPECT_EQ(server_.requests().size(), 1u);  // never retried
  }
}

TEST_F(APIClientTest, SuccessRangeDecodesAndEmptyBodiesFailToDecode) {
  // 200 and 299 are the two ends of the success range; both are decoded alike.
  for (unsigned status : {200u, 299u}) {
    server_.respondWith("GET", "/v1/ok", {.status = status, .body = R"({"v":1})"});
    EXPECT_EQ(runSync(client().send("v1/ok", "GET"))["v"], 1);
  }
  // No status excuses an empty body, not even 204, for which HTTP allows no content.
  for (unsigned status : {200u, 204u}) {
    server_.respondWith("GET", "/v1/empty", {.status = status, .body = ""});
    EXPECT_THROW(runSync(client().send("v1/empty", "GET")), json::JsonError) << status;
  }
}

TEST_F(APIClientTest, RefusesDestinationsOutsideTheControlPlane) {
  // The real port is used in the rejected addresses, so each of them is wrong in one respect only.
  const std::string port = std::to_string(server_.port());
  // In turn: plain http, another host, another port, and user information in front of the host.
  for (const std::string& base : std::vector<std::string>{"http://127.0.0.1:" + port, "https://elsewhere.example:" + port,
                                 "https://127.0.0.1:8443", "https://user@127.0.0.1:" + port}) {
    SCOPED_TRACE(base);
    // The body cannot be encoded (not UTF-8); the policy check comes first.
    auto error = apiErrorOf(APIClient(boost::urls::url(base), exec::systemClock()).send("v1/x", "POST", json::Json("\xff")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), APIError::Kind::networkPolicyRejected);
  }
  // The same body sent to the permitted destination does fail in encoding, which shows that the
  // loop above was stopped earlier, by the policy check.
  EXPECT_THROW(runSync(client().send("v1/x", "POST", json::Json("\xff"))), json::JsonError);
  // Covers both parts: neither a refused destination nor a body that cannot be encoded leads to a
  // request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(APIClientTest, TransportFailuresPassUnchanged) {
  // Nothing listens on port 1: the connection is refused.
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", 1});
  // A failed connection surfaces as http::Error, not wrapped in an APIError, so callers have to
  // handle both.
  EXPECT_THROW(runSync(APIClient(boost::urls::url("https://127.0.0.1:1"), exec::systemClock()).send("v1/x", "GET")), http::Error);
}

class APIClientSessionTest : public APIClientTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since the routes are registered on its server.
    APIClientTest::SetUp();
    routes_ = std::make_unique<ControlPlaneRoutes>(server_);
  }
  std::unique_ptr<ControlPlaneRoutes> routes_;
};

TEST_F(APIClientSessionTest, SignInRedeemRefreshAndVerify) {
  LoginResponse login = runSync(client().login("owner@example.com", "correct horse"));
  // The routes hold the current session, so the token is compared with what they issued and not
  // with a fixed text.
  EXPECT_EQ(login.token, routes_->currentToken());
  EXPECT_EQ(login.refreshToken, "refresh-1");
  EXPECT_EQ(login.fullName, "Ada Owner");
  EXPECT_EQ(login.expiresIn, 3600);
  // Sign-in has no session yet and must not send a bearer.
  EXPECT_FALSE(server_.requests().back().header("Authorization"));
  EXPECT_EQ(server_.requests().back().body, R"({"email":"owner@example.com","password":"correct horse"})");

  // A wrong password is an ordinary 401 that keeps the server's own message.
  auto wrong = apiErrorOf(client().login("owner@example.com", "nope"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->errorDescription(), "Invalid email or password (HTTP 401)");

  // A handoff code is exchanged for a session like a password; an unknown code gives 400, not 401.
  EXPECT_EQ(runSync(client().redeemMacAppHandoff("handoff-1")).userId, "user-1");
  EXPECT_EQ(apiErrorOf(client().redeemMacAppHandoff("stale"))->status(), 400);

  // With a refresh token (even empty) the body carries it and no bearer is sent.
  server_.clearRequests();
  // The first argument is named "ignored" because the access token plays no part once a refresh
  // token is given.
  runSync(client().refresh("ignored", "refresh-1"));
  EXPECT_EQ(onlyRequest().body, R"({"refresh_token":"refresh-1"})");
  EXPECT_FALSE(onlyRequest().header("Authorization"));
  server_.clearRequests();
  // An empty refresh token is still a refresh token: it is sent and refused, and the client does
  // not fall back to the bearer.
  EXPECT_EQ(apiErrorOf(client().refresh("ignored", ""))->status(), 401);
  EXPECT_EQ(onlyRequest().body, R"({"refresh_token":""})");
  // Without one, the access token is the bearer and there is no body.
  const std::string token = routes_->currentToken();
  server_.clearRequests();
  // Uses the real access token, as it is now the only credential in the request.
  runSync(client().refresh(token, std::nullopt));
  EXPECT_EQ(onlyRequest().header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(onlyRequest().body.empty());

  server_.clearRequests();
  VerifyEmailResponse verified = runSync(client().verifyEmail("owner@example.com", "123456"));
  // currentToken() is read after the call, so the check also holds when verification issues a new
  // token.
  EXPECT_EQ(verified.token, routes_->currentToken());
  // The time is counted in milliseconds, so 1.7e12 corresponds to 1700000000 seconds.
  EXPECT_EQ(verified.emailVerifiedAt.time_since_epoch().count(), 1.7e12);
  EXPECT_EQ(onlyRequest().body, R"({"email":"owner@example.com","code":"123456"})");
  EXPECT_FALSE(onlyRequest().header("Authorization"));
  EXPECT_EQ(apiErrorOf(client().verifyEmail("owner@example.com", "000000"))->status(), 400);

  runSync(client().resendVerification(routes_->currentToken()));
  // A stale token fails with the server's 401 before any acknowledgement is looked at.
  EXPECT_EQ(apiErrorOf(client().resendVerification("stale"))->status(), 401);
}

TEST_F(APIClientTest, SignInReplyMapping) {
  // Has no braces, so each case can add members before closing the object.
  const std::string complete =
      R"("token":"t","user_id":"u","email":"e@x","full_name":"F","expires_in":60)";
  struct Case {
    std::string body;
    std::optional<APIError::Kind> error;  // nullopt: success
  };
  // The first row is a complete session that also asks for a second factor, and the second factor
  // wins. Leaving out full_name alone is enough to make a reply unusable, whereas a null
  // refresh_token is accepted.
  const std::vector<Case> cases = {
      {"{" + complete + R"(,"mfa_required":true})", APIError::Kind::mfaRequired},
      {"{" + complete + R"(,"mfa_required":false})", std::nullopt},
      {"{" + complete + "}", std::nullopt},
      {"{" + complete + R"(,"refresh_token":null})", std::nullopt},
      {R"({"token":"t","user_id":"u","email":"e@x","expires_in":60})", APIError::Kind::httpError},
      {"{}", APIError::Kind::httpError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.respondWith("POST", "/v1/auth/login", {.status = 200, .body = c.body});
    auto error = apiErrorOf(client().login("e@x", "p"));
    // Compares presence first; after that, the error and its expected kind can both be
    // dereferenced.
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (!error) continue;
    EXPECT_EQ(error->kind(), *c.error);
    if (error->kind() == APIError::Kind::httpError) {
      // The status shown is 200, because the server did report success and only the content was
      // unusable.
      EXPECT_EQ(error->errorDescription(), "Unexpected sign-in response from the server. (HTTP 200)");
    }
  }
  server_.respondWith("POST", "/v1/auth/login", {.status = 200, .body = "{" + complete + R"(,"refresh_token":null})"});
  // Null reads as absent, so the session has no refresh token rather than an empty one.
  EXPECT_FALSE(runSync(client().login("e@x", "p")).refreshToken);
}

// Three outcomes are kept apart: true returns normally, false becomes an httpError although the
// status is 200, and a missing "ok" is a decoding error.
TEST_F(APIClientTest, ResendVerificationNeedsAPositiveAcknowledgement) {
  server_.respondWith("POST", "/v1/auth/resend-verification", {.status = 200, .body = R"({"ok":true})"});
  EXPECT_NO_THROW(runSync(client().resendVerification("t")));
  server_.respondWith("POST", "/v1/auth/resend-verification", {.status = 200, .body = R"({"ok":false})"});
  EXPECT_EQ(apiErrorOf(client().resendVerification("t"))->kind(), APIError::Kind::httpError);
  server_.respondWith("POST", "/v1/auth/resend-verification", {.status = 200, .body = "{}"});
  EXPECT_THROW(runSync(client().resendVerification("t")), json::JsonError);
}

TEST_F(APIClientSessionTest, EnrolReadPolicyAndProveTheExecutorKey) {
  const std::string token = runSync(client().login("owner@example.com", "correct horse")).token;
  // Enrolment comes first because the device id it returns is needed for registering, challenging
  // and proving the key.
  EnrollResponse enrolment = runSync(client().enroll(token, CapabilityProfile{}));
  EXPECT_EQ(enrolment.deviceId, ControlPlaneRoutes::kDeviceId);
  EXPECT_EQ(runSync(client().providerUpdatePolicy(token)).minimumVersion, "0.1.0");
  EXPECT_EQ(server_.requests().back().method, "GET");
  EXPECT_TRUE(server_.requests().back().body.empty());

  // A fresh key pair for each run. Only the public half is registered; the private half stays here
  // to sign the challenge.
  const crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  SealedExecutorKeyRegistration registration{SealedExecutorKeyRegistration::kExecutorProfileID,
                                             SealedExecutorKeyRegistration::kAlgorithm,
                                             json::base64UrlEncode(key.publicKey().x963()),
                                             kComputeServiceBundleIdentifier};
  server_.clearRequests();
  const std::string keyId = runSync(client().registerSealedExecutorKey(token, enrolment.deviceId, registration)).keyId;
  // Compared as parsed JSON, so the expected text need not match byte for byte.
  EXPECT_EQ(json::parse(onlyRequest().body),
            json::parse(R"({"device_id":")" + enrolment.deviceId +
                        R"(","executor_profile_id":"xpc_compute_service_p256_v1","algorithm":"p256-ecdh-hkdf-sha256-v1",)"
                        R"("public_key_x963_b64":")" + registration.publicKeyX963B64 +
                        R"(","service_bundle_id":")" + kComputeServiceBundleIdentifier + R"("})"));
  // Position 1 is directly after the opening brace, which makes device_id the first member.
  EXPECT_EQ(onlyRequest().body.find("\"device_id\""), 1u);  // fields in their order

  // A key that is not a 65-byte point never leaves the app.
  SealedExecutorKeyRegistration shortKey = registration;
  // 65 bytes take 87 characters of unpadded base64url. One character less leaves 86, enough for 64
  // whole bytes at most, so the key can no longer have the required length.
  shortKey.publicKeyX963B64.pop_back();
  // Clears the earlier registration, so an empty log proves that nothing was sent for the short
  // key.
  server_.clearRequests();
  EXPECT_THROW(runSync(client().registerSealedExecutorKey(token, enrolment.deviceId, shortKey)),
               SealedExecutorKeyContractError);
  EXPECT_TRUE(server_.requests().empty());

  auto challenge = runSync(client().challengeSealedExecutorKey(token, keyId, enrolment.deviceId));
  // The signature must cover the decoded bytes, not the base64url text.
  auto bytes = json::base64UrlDecode(challenge.challengeB64);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u);
  // Ties the signature to the device and to this particular challenge by carrying both ids.
  auto proof = SealedExecutorKeyProofRequest::make(enrolment.deviceId, challenge.challengeId, key.signDer(*bytes));
  auto accepted = runSync(client().proveSealedExecutorKey(token, keyId, proof));
  EXPECT_EQ(accepted.enrollmentState, "active");
  EXPECT_EQ(accepted.sealedWorkloads, std::vector<std::string>{ControlPlaneRoutes::kSealedWorkload});

  // A signature by another key is refused by the coordinator.
  challenge = runSync(client().challengeSealedExecutorKey(token, keyId, enrolment.deviceId));
  bytes = json::base64UrlDecode(challenge.challengeB64);
  // The challenge is a new one and the ids are correct, so the signature by an unrelated key is
  // the only thing wrong with this proof.
  auto forged = SealedExecutorKeyProofRequest::make(enrolment.deviceId, challenge.challengeId,
                                                    crypto::P256PrivateKey::generate().signDer(*bytes));
  EXPECT_EQ(apiErrorOf(client().proveSealedExecutorKey(token, keyId, forged))->status(), 400);
}

TEST_F(APIClientTest, KeyIdIsOnePathSegment) {
  // Matches by prefix, because the key id makes up a variable part of the path.
  server_.routePrefix("POST", "/v1/providers/sealed-executor-keys/",
                      testing::scripted({.status = 200,
                                         .body = R"({"challenge_id":"c","challenge_b64":"x","expires_at":1,)"
                                                 R"("sealed_execution_available":false})"}));
  // Holds a slash, a space and a question mark, which would otherwise split the path or start a
  // query. They go out as %2F, %20 and %3F, so the id remains one segment.
  runSync(client().challengeSealedExecutorKey("t", "k/1 ?", "d"));
  EXPECT_EQ(onlyRequest().target, "/v1/providers/sealed-executor-keys/k%2F1%20%3F/challenge");
  // These ids cannot be made harmless by encoding: an empty segment vanishes and dot segments are
  // resolved away, so they are refused.
  for (const char* bad : {"", ".", ".."}) {
    auto error = apiErrorOf(client().challengeSealedExecutorKey("t", bad, "d"));
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->kind(), APIError::Kind::networkPolicyRejected);
  }
  // The one request is that of the valid id above; the three refused ids added none.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST(SealedExecutorKeyRecordsTest, ProofSignatureIsUnpaddedBase64Url) {
  // Standard base64 of these bytes is "+/+/" followed by "+w==".
  const std::vector<std::uint8_t> der = {0xfb, 0xff, 0xbf, 0xfb};
  // The first three bytes give the six-bit values 62 63 62 63, which are "-_-_" in the URL
  // alphabet. The last byte, fb, gives 62 and 48, hence "-w", with no "=" after it.
  auto proof = SealedExecutorKeyProofRequest::make("d", "c", der);
  EXPECT_EQ(json::dump(proof.toJson()), R"({"device_id":"d","challenge_id":"c","signature_der_b64":"-_-_-w"})");
}

TEST(SealedExecutorKeyRecordsTest, RepliesNeedEveryKey) {
  // expires_at is missing.
  EXPECT_THROW(SealedExecutorKeyChallengeResponse::fromJson(
                   json::parse(R"({"challenge_id":"c","challenge_b64":"x","sealed_execution_available":true})")),
               json::JsonError);
  // expires_at is present but is text, which is not converted to a time.
  EXPECT_THROW(SealedExecutorKeyChallengeResponse::fromJson(json::parse(
                   R"({"challenge_id":"c","challenge_b64":"x","expires_at":"soon","sealed_execution_available":true})")),
               json::JsonError);
  // sealed_execution_available is missing; it does not silently become false.
  EXPECT_THROW(SealedExecutorKeyEnrollResponse::fromJson(json::parse(R"({"key_id":"k","enrollment_state":"a"})")),
               json::JsonError);
  // last_proof_at is missing although the state reads "active".
  EXPECT_THROW(SealedExecutorKeyProofResponse::fromJson(json::parse(
                   R"({"key_id":"k","enrollment_state":"active","sealed_execution_available":true,"sealed_workloads":[]})")),
               json::JsonError);
}

}  // namespace api_client_test
}  // namespace tolvane
