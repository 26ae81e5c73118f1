/*
 * Runs the account calls of APIClient end to end against a local coordinator and checks both what
 * is sent and what comes back. APIClientAccountTest signs in first and then works with the token
 * it got, while APIClientAccountErrorTest skips sign-in and scripts raw replies. Both fixtures
 * sweep one table of endpoints, so a rule such as "a failed reply is mapped the same way" is
 * tested for each entry instead of one sample. The plain TEST cases at the end need no server:
 * they feed JSON or numbers straight into the DTOs and the coordinate formatter.
 */
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "app/api_client.h"
#include "app/api_client_test_support.h"
#include "test-support/coordinator/account_routes.h"
#include "test-support/coordinator/control_plane_routes.h"

namespace tolvane {
namespace api_client_account_test {

using testing::AccountRoutes;
using testing::apiErrorOf;
using testing::ControlPlaneRoutes;
using testing::runSync;

// One endpoint as a call that runs it to its end and discards the result.
struct Endpoint {
  // Labels the trace output and is also the key under which the decoding test looks up its
  // malformed replies, so a rename must be made in both places.
  std::string name;
  std::string method;
  // Compared as a prefix of the request target, because a call may append a query; rateLookup adds
  // "?lat=...&lon=...".
  std::string path;
  // Takes the token as an argument so that the same entry can run with a stale token or with a
  // made-up one.
  std::function<void(const APIClient&, const std::string& token)> call;
};

// The shared table for the sweeping tests. Method and path serve two purposes: they are the
// expected request, and they are the route on which a scripted reply is installed. A new entry
// here also needs malformed replies in the decoding test, which fails for a name it does not know.
std::vector<Endpoint> endpoints() {
  return {
      {"deviceReliability", "GET", "/v1/me/devices",
       [](const APIClient& c, const std::string& t) { runSync(c.deviceReliability(t, "device-1")); }},
      {"earnings", "GET", "/v1/me/earnings",
       [](const APIClient& c, const std::string& t) { runSync(c.earnings(t)); }},
      {"legalDocuments", "GET", "/v1/legal/documents",
       [](const APIClient& c, const std::string& t) { runSync(c.legalDocuments(t)); }},
      {"acceptProviderAgreement", "POST", "/v1/legal/accept",
       [](const APIClient& c, const std::string& t) { runSync(c.acceptProviderAgreement(t)); }},
      {"providerTrustStatus", "GET", "/v1/providers/trust-status",
       [](const APIClient& c, const std::string& t) { runSync(c.providerTrustStatus(t)); }},
      {"connectStatus", "GET", "/v1/providers/connect/status",
       [](const APIClient& c, const std::string& t) { runSync(c.connectStatus(t)); }},
      {"connectOnboardingLink", "POST", "/v1/providers/connect/onboard",
       [](const APIClient& c, const std::string& t) { runSync(c.connectOnboardingLink(t)); }},
      {"rateLookup", "GET", "/v1/energy/rates",
       [](const APIClient& c, const std::string& t) { runSync(c.rateLookup(t, 37.77, -122.42)); }},
  };
}

// The error an endpoint call ends with, or nullopt when it succeeds.
std::optional<APIError> apiErrorOfCall(const Endpoint& endpoint, const APIClient& client, const std::string& token) {
  // Only APIError is turned into a return value. A json::JsonError or a transport error passes
  // through and fails the calling test, so a reply that merely failed to decode cannot be taken
  // for a mapped error.
  try {
    endpoint.call(client, token);
  } catch (const APIError& e) {
    return e;
  }
  return std::nullopt;
}

// Against the working stand-in: the owner signs in, then uses the account calls.
class APIClientAccountTest : public testing::APIClientFixture {
 protected:
  void SetUp() override {
    // The order matters: the base fixture comes first, then the session routes that login needs,
    // then the account routes, and only then the login itself.
    APIClientFixture::SetUp();
    session_ = std::make_unique<ControlPlaneRoutes>(server_);
    // The token is asked for through a callback, not copied, since no one has signed in yet when
    // the account routes are built.
    account_ = std::make_unique<AccountRoutes>(server_, [this] { return session_->currentToken(); });
    token_ = runSync(client().login("owner@example.com", "correct horse")).token;
    // Forgets the login request; otherwise the first takeRequest() of a test would find two
    // requests where it expects one.
    server_.clearRequests();
  }
  // The one request sent since the last check, which must carry the session.
  testing::LoggedRequest takeRequest() {
    // Held by value, so it stays usable after the log is cleared below.
    auto request = onlyRequest();
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Clearing here lets a test alternate calls and checks, each takeRequest() seeing just the
    // latest call.
    server_.clearRequests();
    return request;
  }

  std::unique_ptr<ControlPlaneRoutes> session_;
  // Declared after session_ and therefore destroyed before it, which matters because its callback
  // reads session_.
  std::unique_ptr<AccountRoutes> account_;
  std::string token_;
};

TEST_F(APIClientAccountTest, DeviceReliabilityPicksThisMac) {
  // The reply lists devices and the client picks the one with this id, so the id does not appear
  // in the request target checked below.
  auto snapshot = runSync(client().deviceReliability(token_, AccountRoutes::kDeviceId));
  auto request = takeRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/me/devices");
  EXPECT_TRUE(request.body.empty());
  // An assertion that stops the test, because the lines below dereference the optional.
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->score, 0.93);
  EXPECT_EQ(snapshot->integrity, 0.99);
  EXPECT_EQ(snapshot->uptime7dPct, 97);
  EXPECT_EQ(snapshot->goldenPasses, 12);
  EXPECT_FALSE(snapshot->payoutFrozen);
  EXPECT_EQ(snapshot->serverMeetsPayoutGate, true);
  EXPECT_EQ(snapshot->checksNeeded, 0);
  // The time of fetching comes from the running clock, so it is compared with a tolerance and not
  // for equality.
  EXPECT_LT(std::abs(snapshot->fetchedAt.since(Instant::fromWallTime(std::chrono::system_clock::now())).count()), 60.0);

  // A device the coordinator does not list is no failure.
  EXPECT_FALSE(runSync(client().deviceReliability(token_, "device-9")));
}

TEST_F(APIClientAccountTest, EarningsForTheAccountAndForOneDevice) {
  EarningsSummary all = runSync(client().earnings(token_));
  auto request = takeRequest();
  EXPECT_EQ(request.target, "/v1/me/earnings");  // no query at all
  // Expected amounts are parsed from decimal text, not written as doubles. For 2.5 it would make
  // no difference, but 42.1 further down has no exact binary form.
  EXPECT_EQ(all.todayUSD, *Decimal::parse("2.5"));
  EXPECT_EQ(all.last7USD, Decimal(17));
  EXPECT_EQ(all.payableUSD, Decimal(5));
  EXPECT_EQ(all.heldUSD, *Decimal::parse("2.5"));
  EXPECT_EQ(all.payoutHoldReason, "New account review");
  EXPECT_EQ(all.lifetimeUSD, *Decimal::parse("120.25"));
  EXPECT_EQ(all.paidJobsToday, 9);
  ASSERT_EQ(all.payouts.size(), 2u);
  EXPECT_EQ(all.payouts[0].id, "po-2");  // in the reply's order
  EXPECT_EQ(all.payouts[0].amountUSD, *Decimal::parse("42.1"));
  EXPECT_EQ(all.payouts[0].date.unixSeconds(), 1700000000.0);
  EXPECT_EQ(all.payouts[1].status, "paid");

  // Passing a device id adds the device_id query and narrows the summary to that device.
  EarningsSummary one = runSync(client().earnings(token_, std::string(AccountRoutes::kDeviceId)));
  EXPECT_EQ(takeRequest().target, "/v1/me/earnings?device_id=device-1");
  EXPECT_EQ(one.pendingUSD, *Decimal::parse("3.75"));
  // Payable and lifetime both equal the pending 3.75 here, the same result EarningsDTOTest gets
  // when a reply leaves those two members out. Held falls to zero and the payout list is empty.
  EXPECT_EQ(one.payableUSD, one.pendingUSD);
  EXPECT_EQ(one.lifetimeUSD, one.pendingUSD);
  EXPECT_TRUE(one.heldUSD.isZero());
  EXPECT_TRUE(one.payouts.empty());

  // The space in the id shows that query values are percent-encoded: it travels as "%20", not as
  // "+".
  auto unknown = apiErrorOf(client().earnings(token_, std::string("device 9")));
  EXPECT_EQ(takeRequest().target, "/v1/me/earnings?device_id=device%209");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->errorDescription(), "Unknown device (HTTP 404)");
}

TEST_F(APIClientAccountTest, AcceptingTheProviderAgreement) {
  // Reads the documents, accepts, then reads again. The last check relies on the coordinator
  // remembering the acceptance, so the three calls cannot be reordered.
  LegalDocumentsResponse before = runSync(client().legalDocuments(token_));
  EXPECT_EQ(takeRequest().target, "/v1/legal/documents");
  ASSERT_TRUE(before.pendingProviderAgreement());
  EXPECT_EQ(before.pendingProviderAgreement()->version, AccountRoutes::kAgreementVersion);

  LegalAcceptResponse accepted = runSync(client().acceptProviderAgreement(token_));
  auto request = takeRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/legal/accept");
  // The request names the document but no version; the version accepted is learned from the reply.
  EXPECT_EQ(request.body, R"({"document":"provider-agreement"})");
  EXPECT_EQ(accepted.document, "provider-agreement");
  EXPECT_EQ(accepted.version, AccountRoutes::kAgreementVersion);
  EXPECT_TRUE(accepted.accepted);

  // With the agreement accepted, the same lookup finds nothing pending and yields an empty result.
  EXPECT_FALSE(runSync(client().legalDocuments(token_)).pendingProviderAgreement());
}

TEST_F(APIClientAccountTest, TrustStatusOfTheOwnersMacs) {
  ProviderTrustStatusResponse status = runSync(client().providerTrustStatus(token_));
  EXPECT_EQ(takeRequest().target, "/v1/providers/trust-status");
  EXPECT_EQ(status.evaluatorMode, "enforcing");
  // Stops the test on any other size, since both elements are then accessed by index.
  ASSERT_EQ(status.devices.size(), 2u);
  const ProviderTrustDevice& vetted = status.devices[0];
  EXPECT_EQ(vetted.deviceId, "device-1");
  EXPECT_EQ(vetted.trustState, "vetted");
  EXPECT_EQ(vetted.trustScore, 0.97);
  EXPECT_TRUE(vetted.trustBlockers.empty());
  EXPECT_TRUE(vetted.vetted);
  // Milliseconds in and milliseconds out: 1710000000000 must not be divided by 1000 on the way.
  EXPECT_EQ(vetted.vettedExpiresAt,
            exec::UnixMilliseconds(std::chrono::duration<double, std::milli>(1710000000000.0)));  // kept as sent
  EXPECT_FALSE(vetted.quarantinedAt);
  const ProviderTrustDevice& quarantined = status.devices[1];
  EXPECT_EQ(quarantined.trustBlockers, std::vector<std::string>{"golden_failures"});
  EXPECT_EQ(quarantined.quarantineReason, "Failed check jobs");
  // A score that is not there stays empty instead of turning into 0, which would read as a real
  // and very bad score.
  EXPECT_FALSE(quarantined.trustScore);
  EXPECT_FALSE(quarantined.lastHeartbeatAt);
}

TEST_F(APIClientAccountTest, PayoutAccountAndOnboardingLink) {
  // Before onboarding there is no account, and the absence is an ordinary reply, not an error.
  ConnectStatusResponse none = runSync(client().connectStatus(token_));
  EXPECT_EQ(takeRequest().target, "/v1/providers/connect/status");
  EXPECT_FALSE(none.hasAccount);
  EXPECT_TRUE(none.requirementsDue.empty());

  ConnectLinkResponse link = runSync(client().connectOnboardingLink(token_));
  auto request = takeRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/providers/connect/onboard");
  EXPECT_TRUE(request.body.empty());  // a POST without a body
  EXPECT_EQ(link.accountLink, AccountRoutes::kOnboardingLink);

  // Asking for the link has created the account on the coordinator, so the same call now answers
  // differently. Having an account does not yet mean payouts are enabled: two requirements are
  // still due.
  ConnectStatusResponse created = runSync(client().connectStatus(token_));
  EXPECT_TRUE(created.hasAccount);
  EXPECT_FALSE(created.payoutsEnabled);
  EXPECT_EQ(created.requirementsDue.size(), 2u);
}

TEST_F(APIClientAccountTest, RateLookupSendsRoundedCoordinates) {
  // The coordinates are shortened before they leave the app: 37.774929 goes out as 37.77 and
  // -122.419416 as -122.42. A hundredth of a degree of latitude is roughly a kilometre, so the
  // exact position is not in the request.
  RateLookupResponse rates = runSync(client().rateLookup(token_, 37.774929, -122.419416));
  EXPECT_EQ(takeRequest().target, "/v1/energy/rates?lat=37.77&lon=-122.42");
  EXPECT_EQ(rates.source, "utility_rate_database");
  EXPECT_EQ(rates.suggested.utilityName, "Bay Power");
  EXPECT_EQ(rates.suggested.tariffName, "Residential");
  EXPECT_EQ(rates.suggested.source, RateSource::utility);
  ASSERT_TRUE(rates.suggested.fetchedAt);
  EXPECT_EQ(rates.suggested.fetchedAt->secondsSinceReferenceDate, 787708800.0);
  ASSERT_EQ(rates.alternatives.size(), 1u);
  // The schedule is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(rates.alternatives[0].schedule);
  EXPECT_TRUE(rates.alternatives[0].schedule->isWellFormed());
  EXPECT_EQ(rates.excludesFixedCharges, true);

  // Latitude ends at 90, so 91 is out of range. The refusal arrives as a 400 whose error text
  // becomes the description.
  auto refused = apiErrorOf(client().rateLookup(token_, 91, 0));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 400);
  EXPECT_EQ(refused->errorDescription(), "invalid_location (HTTP 400)");
}

TEST_F(APIClientAccountTest, EveryEndpointNeedsTheSession) {
  for (const Endpoint& endpoint : endpoints()) {
    SCOPED_TRACE(endpoint.name);
    // Needed in each round, because onlyRequest() below expects a single logged request.
    server_.clearRequests();
    // The token has the right form but belongs to no session, so the 401 is due to the session
    // check alone.
    auto error = apiErrorOfCall(endpoint, client(), "stale-token");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), APIError::Kind::httpError);
    EXPECT_EQ(error->status(), 401);
    EXPECT_EQ(error->errorDescription(), "Not signed in (HTTP 401)");
    auto request = onlyRequest();  // sent once, never retried or refreshed
    EXPECT_EQ(request.method, endpoint.method);
    // Only the leading part is compared; the rate lookup's target continues with its query.
    EXPECT_EQ(request.target.substr(0, endpoint.path.size()), endpoint.path);
    EXPECT_EQ(request.header("Authorization"), "Bearer stale-token");
  }
}

// Has no sign-in and no standing account routes, so the scripted replies alone decide the outcome
// and any token text will do.
class APIClientAccountErrorTest : public testing::APIClientFixture {};

TEST_F(APIClientAccountErrorTest, EveryEndpointMapsFailedReplies) {
  // One scripted reply together with the error it must become.
  struct Case {
    unsigned status;
    std::string body;
    APIError::Kind kind;
    std::string description;
  };
  // The rows cover the ways a message is chosen. An "error" string in JSON is used as it is, and a
  // body that is not JSON is used whole. An empty body gives an empty message, hence the leading
  // space in " (HTTP 500)". The bytes c3 28 are not valid UTF-8, since 28 cannot continue a
  // sequence begun by c3, so the status stands in for the text. In the 429 row "error" is a
  // number, which spoils the record as a whole: the code beside it is ignored and the raw body is
  // shown.
  const std::vector<Case> cases = {
      {400, R"({"error":"Bad input"})", APIError::Kind::httpError, "Bad input (HTTP 400)"},
      {401, R"({"error":"Session expired"})", APIError::Kind::httpError, "Session expired (HTTP 401)"},
      {502, "<html>Bad gateway</html>", APIError::Kind::httpError, "<html>Bad gateway</html> (HTTP 502)"},
      {500, "", APIError::Kind::httpError, " (HTTP 500)"},
      {503, "\xc3\x28", APIError::Kind::httpError, "HTTP 503 (HTTP 503)"},
      {403, R"({"code":"device_removed"})", APIError::Kind::deviceRemoved,
       "This computer was removed from your account. Sign in again to reconnect it."},
      {403, R"({"error":"Needs Apple silicon","code":"apple_silicon_required"})",
       APIError::Kind::appleSiliconRequired, "Needs Apple silicon"},
      {429, R"({"error":7,"code":"device_removed"})", APIError::Kind::httpError,
       R"({"error":7,"code":"device_removed"} (HTTP 429))"},
  };
  for (const Endpoint& endpoint : endpoints()) {
    for (const Case& c : cases) {
      // Endpoint, status and body together identify the failing combination, as the checks are the
      // same lines for all of them.
      SCOPED_TRACE(endpoint.name + " " + std::to_string(c.status) + " " + c.body);
      server_.clearRequests();
      // Installed anew in each round; the next case for this endpoint takes the place of the
      // previous reply.
      server_.respondWith(endpoint.method, endpoint.path, {.status = c.status, .body = c.body});
      auto error = apiErrorOfCall(endpoint, client(), "t");
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), c.kind);
      EXPECT_EQ(error->errorDescription(), c.description);
      // Kinds other than httpError are told apart by kind and description only, so no status is
      // checked for them.
      if (c.kind == APIError::Kind::httpError) {
        EXPECT_EQ(error->status(), static_cast<std::int64_t>(c.status));
      }
      // A failure is reported after one attempt, including 401 and 502, where a retry or a token
      // refresh might be expected.
      EXPECT_EQ(server_.requests().size(), 1u);
    }
  }
}

TEST_F(APIClientAccountErrorTest, SuccessfulRepliesThatDoNotMatchTheirRecordFailToDecode) {
  struct Case {
    std::string name;
    std::string body;
  };
  // Bodies that are valid JSON but break their record, by endpoint name. In the first row the
  // requested device is complete and an entry for another device is not; the call still fails,
  // because the list is decoded as a whole before a device is picked.
  const std::map<std::string, std::vector<Case>> cases = {
      {"deviceReliability",
       {{"another device lacks reliability", R"({"devices":[{"id":"device-1","reliability":1},{"id":"x"}]})"},
        {"no devices member", "{}"},
        {"integrity of the wrong type", R"({"devices":[{"id":"device-1","reliability":1,"integrity":"high"}]})"}}},
      {"earnings",
       {{"no payouts", R"({"today_usd":1,"last7_usd":1,"pending_usd":1})"},
        {"payout without status",
         R"({"today_usd":1,"last7_usd":1,"pending_usd":1,"payouts":[{"id":"p","week_start":0,"amount_usd":1}]})"},
        {"amount as text", R"({"today_usd":"1","last7_usd":1,"pending_usd":1,"payouts":[]})"}}},
      {"legalDocuments", {{"no documents", "{}"}}},
      {"acceptProviderAgreement", {{"no accepted member", R"({"document":"provider-agreement","version":"1"})"}}},
      {"providerTrustStatus",
       {{"device lacks trust_blockers",
         R"({"evaluator_mode":"off","devices":[{"device_id":"d","reliability":1,"trust_state":"vetted","vetted":true}]})"}}},
      {"connectStatus", {{"no requirements", R"({"has_account":true,"charges_enabled":true,"payouts_enabled":true})"}}},
      {"connectOnboardingLink", {{"link as a number", R"({"account_link":5})"}}},
      {"rateLookup",
       {{"no alternatives", R"({"source":"s","suggested":{"average_usd_per_kwh":0.2}})"},
        {"unknown tariff source",
         R"({"source":"s","suggested":{"source":"solar","average_usd_per_kwh":0.2},"alternatives":[]})"}}},
  };
  for (const Endpoint& endpoint : endpoints()) {
    // Checked before at(), so an endpoint without cases is reported by name instead of ending in
    // an out_of_range exception.
    ASSERT_TRUE(cases.contains(endpoint.name)) << endpoint.name;
    for (const Case& c : cases.at(endpoint.name)) {
      SCOPED_TRACE(endpoint.name + ": " + c.name);
      server_.respondWith(endpoint.method, endpoint.path, {.status = 200, .body = c.body});
      // Calls the endpoint directly, since what is expected here is a JsonError and not an
      // APIError.
      EXPECT_THROW(endpoint.call(client(), "t"), json::JsonError);
    }
    // A 204 counts as success, so it is not mapped to an APIError, yet an empty body is not JSON
    // and decoding it must fail.
    server_.respondWith(endpoint.method, endpoint.path, {.status = 204, .body = ""});
    EXPECT_THROW(endpoint.call(client(), "t"), json::JsonError) << endpoint.name << ": empty body";
  }
}

TEST_F(APIClientAccountErrorTest, UnlistedDeviceAndRefusedAcceptanceAreNoFailures) {
  // A well-formed list without the device gives an empty result, unlike the malformed lists in the
  // test above.
  server_.respondWith("GET", "/v1/me/devices", {.status = 200, .body = R"({"devices":[]})"});
  EXPECT_FALSE(runSync(client().deviceReliability("t", "device-1")));
  server_.respondWith("POST", "/v1/legal/accept",
                      {.status = 200, .body = R"({"document":"provider-agreement","version":"3","accepted":false})"});
  // A refusal is handed back as accepted == false, so callers have to look at the flag;
  // resendVerification, by contrast, throws on a negative acknowledgement.
  EXPECT_FALSE(runSync(client().acceptProviderAgreement("t")).accepted);
}

TEST(DevicesDTOTest, SnapshotOfThisMac) {
  struct Case {
    std::string name;
    std::string devices;  // the "devices" list
    std::string deviceId;
    // An empty value means that the device is not found in the list.
    std::optional<DeviceReliabilitySnapshot> expected;
  };
  // A fixed time passed in by the test, so whole snapshots can be compared for equality.
  const Instant at{1000};
  // Built from the members of "full" below: reliability 1.7 is cut to 1.0 and integrity -0.2 to
  // 0.0, while the other values pass through.
  DeviceReliabilitySnapshot clamped{1.0, 0.0, 90, 3, true, false, 2, at};
  // What remains when only id and reliability are given. Uptime and golden passes become 0 and
  // frozen becomes false, but integrity and the two payout gate members stay empty, so "not
  // stated" can still be told from "no".
  DeviceReliabilitySnapshot defaults{0.5, std::nullopt, 0, 0, false, std::nullopt, std::nullopt, at};
  const std::string full =
      R"({"id":"me","reliability":1.7,"integrity":-0.2,"uptime_7d_pct":90,"golden_passes":3,"payout_frozen":true,)"
      R"("meets_payout_gate":false,"payout_gate_checks_needed":2})";
  // In the row with two entries the sparse one comes first and the full one second, so expecting
  // the defaults proves which of them was used.
  const std::vector<Case> cases = {
      {"scores clamped to 0..1", "[" + full + "]", "me", clamped},
      {"absent members take their defaults", R"([{"id":"me","reliability":0.5}])", "me", defaults},
      {"nulls read as absent",
       R"([{"id":"me","reliability":0.5,"integrity":null,"uptime_7d_pct":null,"meets_payout_gate":null}])", "me",
       defaults},
      {"first of two entries wins", R"([{"id":"me","reliability":0.5},)" + full + "]", "me", defaults},
      {"not listed", R"([{"id":"other","reliability":0.5}])", "me", std::nullopt},
      {"empty list", "[]", "me", std::nullopt},
      {"id compared with its letter case", R"([{"id":"Me","reliability":0.5}])", "me", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the list in its envelope, so the case goes through the same decoding as a reply.
    DevicesDTO dto = DevicesDTO::fromJson(json::parse(R"({"devices":)" + c.devices + "}"));
    EXPECT_EQ(dto.snapshotFor(c.deviceId, at), c.expected);
  }
}

TEST(EarningsDTOTest, SummaryDefaultsAndPayoutDates) {
  // A null payout_hold_reason must read the same as an absent one, and the optional totals are
  // left out on purpose to bring out their defaults.
  EarningsSummary summary = EarningsDTO::fromJson(json::parse(
                                R"({"today_usd":0.1,"last7_usd":0.3,"pending_usd":12.34,"payout_hold_reason":null,)"
                                R"("payouts":[{"id":"p","week_start":1700000000000,"amount_usd":0.07,"status":"s"},)"
                                R"({"id":"q","week_start":1700000000500,"amount_usd":1,"status":"s"}]})"))
                                .toSummary();
  // A number such as 0.1 in the JSON has to arrive as exactly that decimal, without the error of a
  // binary double.
  EXPECT_EQ(summary.todayUSD, *Decimal::parse("0.1"));
  EXPECT_EQ(summary.last7USD, *Decimal::parse("0.3"));
  // Payable and lifetime are absent from the reply and take the pending amount of 12.34.
  EXPECT_EQ(summary.payableUSD, *Decimal::parse("12.34"));
  EXPECT_EQ(summary.lifetimeUSD, *Decimal::parse("12.34"));
  EXPECT_TRUE(summary.heldUSD.isZero());
  EXPECT_FALSE(summary.payoutHoldReason);
  EXPECT_FALSE(summary.paidJobsToday);
  ASSERT_EQ(summary.payouts.size(), 2u);
  // 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(summary.payouts[0].date.unixSeconds(), 1700000000.0);
  EXPECT_EQ(summary.payouts[0].amountUSD, *Decimal::parse("0.07"));
  // Dates are sent in milliseconds: 1700000000500 / 1000 = 1700000000.5, so half a second survives
  // the conversion.
  EXPECT_EQ(summary.payouts[1].date.unixSeconds(), 1700000000.5);  // fractions kept
}

TEST(RateLookupCoordinateTest, RoundsToTwoPlacesAndKeepsAFraction) {
  // 0.125 is exact in binary and lies midway between two results; it goes up to 0.13, where
  // rounding to even would give 0.12. A second decimal of zero is dropped but the first is kept,
  // so 3 becomes "3.0" and 179.999 becomes "180.0". The sign survives rounding to zero: -0.004
  // becomes "-0.0".
  const std::vector<std::pair<double, std::string>> cases = {
      {37.774929, "37.77"}, {-122.419416, "-122.42"}, {0.125, "0.13"}, {3, "3.0"},
      {-0.004, "-0.0"},     {0, "0.0"},               {-90, "-90.0"},  {179.999, "180.0"},
      {51.5, "51.5"},
  };
  for (const auto& [degrees, text] : cases) EXPECT_EQ(APIClient::rateLookupCoordinate(degrees), text) << degrees;
}

}  // namespace api_client_account_test
}  // namespace tolvane
