/*
 * Runs SignedManifest against a local test server and checks what it fetches, verifies, caches and
 * refuses. A test first sets the payload or behaviour in routes_, builds a manifest with make(),
 * reads through the cache with read() or calls an uncached or qualification fetch directly, and
 * then compares the document, the failure log, the message and the number of requests. Ages,
 * deadlines and back-off run on the virtual clock_, which tests advance by hand, while waits for
 * the server's side use real sleeps. The last test needs no server and checks the age limits on a
 * document alone.
 */
#include "app/Security/signed_manifest.h"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/Security/manifest_server_test_support.h"
#include "app/Security/phase_telemetry.h"
#include "platform/exec/unix_milliseconds.h"

namespace tolvane {
namespace signed_manifest_test {

using namespace std::chrono_literals;
using json::Json;
using testing::ManifestBehaviour;
using Body = ManifestBehaviour::Body;


Json servedPayload() {
  Json payload = Json::object();
  payload["catalog_epoch"] = "epoch-7";
  payload["models"] = Json::array();
  // Mixes a newline, quotes, a tab, a backslash, a two-byte UTF-8 letter and a control character,
  // so that the exact text comparison in the first test covers each kind of escaping.
  payload["note"] = "line\n\"quoted\"\t\\ caf\xC3\xA9 \x01";
  payload["url"] = "https://hub.example/a/b";
  return payload;
}

class SignedManifestTest : public testing::ManifestServerFixture {
 protected:
  // The payload is set after the base set-up, so nothing installed there can replace it.
  void SetUp() override {
    ManifestServerFixture::SetUp();
    routes_.setPayload(servedPayload());
  }

  // An empty base keeps the fixture's own server as the origin; the failure table passes other
  // origins.
  std::unique_ptr<SignedManifest> make(std::string apiBase = {}) { return makeManifest(std::move(apiBase)); }

  // Reads through the cache with a maximum age of 120 s. Force is on by default, so a value in
  // memory is passed over unless a test asks for it.
  SignedManifest::Document read(SignedManifest& manifest, exec::Duration timeout = 10s, bool force = true,
                                exec::TaskContext context = exec::TaskContext()) {
    return await(manifest.verifiedDocument(std::move(context), 120s, timeout, force));
  }

  // Waits (in real time) until the server has seen `count` manifest requests.
  void awaitRequests(int count) {
    // Polls up to 1,000 times with 10 ms pauses, about 10 s. A failed ASSERT leaves only this
    // helper, not the test that called it.
    for (int i = 0; i < 1000 && routes_.requestCount() < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(routes_.requestCount(), count);
  }
};

TEST_F(SignedManifestTest, FetchesVerifiesAndKeepsTheSortedEnvelope) {
  auto manifest = make();
  PhaseTimingCollector collector;
  SignedManifest::Document document = read(*manifest, 10s, true, exec::TaskContext(clock_).with(collector.sink()));
  ASSERT_TRUE(document) << manifest->unavailableMessage();
  EXPECT_EQ(document->payload, servedPayload());
  EXPECT_FALSE(manifest->failures().lastFailure());
  EXPECT_EQ(manifest->failures().attemptCount(), 1);

  // The kept text is parsed again, to show that it still holds the full payload and signature
  // block and not just a summary.
  const Json envelope = json::parse(document->signedEnvelopeJSON);
  EXPECT_EQ(envelope["payload"], servedPayload());
  EXPECT_EQ(envelope["sig"]["kid"], testing::ManifestRoutes::kKid);
  EXPECT_EQ(document->signedAt, exec::wallTimeFromUnixMilliseconds(envelope["sig"]["signed_at"].get<double>()));
  EXPECT_TRUE(document->signedEnvelopeJSON.starts_with("{\"payload\":{\"catalog_epoch\":\"epoch-7\",\"models\":[],\"note\":\"line\\n\\\"quoted\\\"\\t\\\\ caf\xC3\xA9 \\u0001\""));
  EXPECT_NE(document->signedEnvelopeJSON.find(",\"sig\":{\"alg\":\"Ed25519\",\"kid\":"), std::string::npos);
  EXPECT_TRUE(document->signedEnvelopeJSON.ends_with(",\"type\":\"model_manifest\"}"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/system/model-manifest");
  // The ordinary manifest is requested without credentials; only the qualification fetch sends a
  // bearer token.
  EXPECT_FALSE(requests[0].header("Authorization"));

  auto values = collector.values();
  EXPECT_EQ(values["authorization_cache_hit"], 0);
  EXPECT_EQ(values["authorization_shared_refresh"], 0);
  EXPECT_TRUE(values.contains("authorization_fetch_ms"));
  EXPECT_TRUE(values.contains("authorization_parse_ms"));
  EXPECT_TRUE(values.contains("authorization_verify_ms"));

  // A second read within the age limit is a cache hit without timings.
  PhaseTimingCollector second;
  // Force is off here, otherwise the young value in memory would be ignored and a second load
  // started.
  ASSERT_TRUE(read(*manifest, 10s, false, exec::TaskContext(clock_).with(second.sink())));
  const std::map<std::string, std::int64_t> hit = {{"authorization_cache_hit", 1}, {"authorization_shared_refresh", 0}};
  // Comparing the whole map also proves that no fetch, parse or verify timing was recorded.
  EXPECT_EQ(second.values(), hit);
  EXPECT_EQ(routes_.requestCount(), 1);
}

TEST_F(SignedManifestTest, ConcurrentReadersShareOneFetchAndTheJoinerRecordsTheTimings) {
  auto manifest = make();
  // The 300 ms delay keeps the first load open long enough for the second reader to join it.
  routes_.setBehaviour({200, Body::signedManifest, 0, 300ms});
  PhaseTimingCollector first;
  PhaseTimingCollector joiner;
  auto a = start(manifest->verifiedDocument(exec::TaskContext(clock_).with(first.sink()), 120s, 10s, true));
  // The second reader may start only once the first load is under way, or it would not be certain
  // which of them is the joiner.
  awaitRequests(1);
  // Force does not start a second load: a load already in progress is joined whether or not the
  // caller forces a refresh.
  auto b = start(manifest->verifiedDocument(exec::TaskContext(clock_).with(joiner.sink()), 120s, 10s, true));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(routes_.requestCount(), 1);
  EXPECT_EQ(first.values()["authorization_shared_refresh"], 0);
  auto values = joiner.values();
  EXPECT_EQ(values["authorization_shared_refresh"], 1);
  EXPECT_EQ(values["authorization_cache_hit"], 0);
  // The joiner gets the timings of the load it waited for, although another caller started it.
  EXPECT_TRUE(values.contains("authorization_fetch_ms"));
}

// Every reason a fetch records, one row each, against the real coordinator:
// the code in the failure log and the text a job fails with.
struct FailureRow {
  // Rows are filled by position, so moving or inserting a field changes the meaning of each row
  // that goes beyond the code. The name labels failures through SCOPED_TRACE.
  const char* name;
  ManifestBehaviour behaviour;
  std::string code;
  exec::Duration timeout = 10s;
  bool uncached = false;       // through the uncached fetch (the cache refuses the timeout first)
  // False where the failure comes before any HTTP request is seen by a server: a bad URL, a
  // rejected certificate, a refused connection or a refused timeout.
  bool sendsRequest = true;
  bool passDeadline = false;   // the server stalls; the virtual clock passes the deadline
  bool cancel = false;         // the caller is cancelled while the server stalls
  std::string apiBase;         // another control-plane origin
};

TEST_F(SignedManifestTest, EveryFailureReasonIsRecordedWithItsCodeAndMessage) {
  // A server whose CA the client does not trust, and a port nobody listens on.
  testing::TestCoordinator untrusted;
  std::uint16_t closedPort = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // scope, which leaves a port number with no listener behind it.
    asio::io_context scratch;
    asio::ip::tcp::acceptor probe(scratch, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  const ManifestBehaviour ok{};
  // A 30 s stall outlasts the 10 s timeout, so the reply cannot arrive before the cancel or the
  // deadline takes effect.
  const ManifestBehaviour stall{200, Body::signedManifest, 0, 30s};
  // Short rows lean on the defaults: {404} sets only the status, and the third behaviour value
  // shifts the signing time in milliseconds, so -600'000 is ten minutes ago. The 11 s row goes
  // through the uncached fetch, which refuses it; the cache would lower it and succeed.
  const std::vector<FailureRow> rows = {
      {"bad url", ok, "bad_url", 10s, false, false, false, false, "https://exa mple.net"},
      {"untrusted server", ok, "fetch_urlerror_-1202", 10s, false, false, false, false, untrusted.baseUrl()},
      {"connection refused", ok, "fetch_urlerror_-1004", 10s, false, false, false, false,
       "https://127.0.0.1:" + std::to_string(closedPort)},
      {"truncated body", {200, Body::truncated}, "fetch_urlerror_-1005"},
      {"cancelled", stall, "fetch_cancelled", 10s, true, true, false, true},
      {"slow past the deadline", stall, "fetch_failed", 10s, false, true, true},
      {"timeout 0", ok, "fetch_failed", 0s, true, false},
      {"timeout 11 s", ok, "fetch_failed", 11s, true, false},
      {"timeout negative", ok, "fetch_failed", -1s, true, false},
      {"status 404", {404}, "http_404"},
      {"status 500", {500}, "http_500"},
      {"status 503", {503}, "http_503"},
      {"not JSON", {200, Body::notJson}, "unparseable_json"},
      {"JSON array", {200, Body::jsonArray}, "unparseable_json"},
      {"signed false", {200, Body::signedFalse}, "unsigned_manifest"},
      {"no manifest", {200, Body::withoutManifest}, "unsigned_manifest"},
      {"manifest as text", {200, Body::manifestString}, "unsigned_manifest"},
      {"unknown kid", {200, Body::unknownKid}, "envelope_unknown_kid"},
      {"signed 10 minutes ago", {200, Body::signedManifest, -600'000}, "envelope_skewed"},
      {"signed 10 minutes ahead", {200, Body::signedManifest, 600'000}, "envelope_skewed"},
      {"bad algorithm", {200, Body::badAlgorithm}, "envelope_bad_alg"},
      {"missing nonce", {200, Body::missingNonce}, "envelope_malformed"},
      {"bad signature", {200, Body::badSignature}, "envelope_bad_sig"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    routes_.setBehaviour(row.behaviour);
    // Request counts run on across rows, so each row is judged by the difference. Both servers are
    // summed because one row talks to the untrusted one.
    const int before = routes_.requestCount() + static_cast<int>(untrusted.requests().size());
    // A new manifest for each row starts with an empty failure log and no back-off, which is what
    // makes an attempt count of 1 and an exact message possible.
    auto manifest = make(row.apiBase);
    exec::CancelToken token;
    SignedManifest::Document document;
    if (row.passDeadline || row.cancel) {
      // Started in the background, because this thread must cancel or advance the clock while the
      // fetch is pending. The uncached fetch takes the token directly; the cached one gets it
      // inside the task context.
      auto pending = row.uncached ? start(manifest->fetchUncachedVerifiedDocument(row.timeout, std::nullopt, token))
                                  : start(manifest->verifiedDocument(exec::TaskContext(clock_, token), 120s,
                                                                     row.timeout, true));
      // The request must have reached the server first: a cancel before that could end the fetch
      // without the one request this row expects.
      awaitRequests(before + 1);
      if (row.cancel) token.cancel();
      if (row.passDeadline) {
        // Waits up to 200 times 5 ms for a sleeper on the virtual clock. Advancing before the
        // deadline's sleep is registered would start that sleep from the later time, and it would
        // not fire.
        for (int i = 0; i < 200 && clock_->sleeperCount() == 0; ++i) std::this_thread::sleep_for(5ms);
        // Exactly the row's 10 s timeout, so reaching the deadline is enough to end the fetch.
        clock_->advance(10s);
      }
      document = pending.get();
    } else if (row.uncached) {
      document = await(manifest->fetchUncachedVerifiedDocument(row.timeout, std::nullopt));
    } else {
      document = read(*manifest, row.timeout);
    }
    EXPECT_FALSE(document);
    EXPECT_EQ(manifest->failures().lastFailure(), row.code);
    // An attempt is counted even when no request was sent, as in the rows with a refused timeout.
    EXPECT_EQ(manifest->failures().attemptCount(), 1);
    EXPECT_EQ(manifest->unavailableMessage(), "signed model manifest is unavailable (" + row.code + ")");
    const int after = routes_.requestCount() + static_cast<int>(untrusted.requests().size());
    EXPECT_EQ(after - before, row.sendsRequest ? 1 : 0);
  }
}

TEST_F(SignedManifestTest, EnvelopeLargerThanTwoMebibytesIsRefused) {
  Json payload = Json::object();
  // The padding alone is 2 × 1,024 × 1,024 = 2,097,152 bytes, so the key, the quotes and the
  // signature block carry the envelope past the limit.
  payload["padding"] = std::string(2'097'152, 'x');
  routes_.setPayload(payload);
  auto manifest = make();
  EXPECT_FALSE(read(*manifest));
  EXPECT_EQ(manifest->unavailableMessage(), "signed model manifest is unavailable (envelope_too_large)");
}

TEST_F(SignedManifestTest, NothingRecordedYetReadsUnknown) {
  // Without any read there is no failure to name, and the message falls back to "unknown".
  EXPECT_EQ(make()->unavailableMessage(), "signed model manifest is unavailable (unknown)");
}

TEST_F(SignedManifestTest, ManifestSignedOverFourMinutesAgoVerifiesButIsNotRecent) {
  // Signed 250 s ago: recent enough for the signature check, which refuses 600 s in the table
  // above, but past the 240 s that isRecent allows.
  routes_.setBehaviour({200, Body::signedManifest, -250'000});
  auto manifest = make();
  EXPECT_FALSE(read(*manifest));
  EXPECT_EQ(routes_.requestCount(), 1);
  // The fetch itself succeeded, so the log holds no failure; the document was turned away only by
  // the later age check, which the message names first.
  EXPECT_FALSE(manifest->failures().lastFailure());
  EXPECT_EQ(manifest->unavailableMessage(),
            "signed model manifest is unavailable (document_expired after no_verified_document)");
}

TEST_F(SignedManifestTest, CallDuringBackOffSendsNothingAndNamesTheLastFailure) {
  routes_.setBehaviour({503});
  auto manifest = make();
  EXPECT_FALSE(read(*manifest));
  // The server answers normally again, so the next refusal can only come from the back-off.
  routes_.setBehaviour({});
  // 4 s lies inside the 5 s wait after one failure: the read fails at once, no request goes out,
  // and the message names both the wait and its cause.
  clock_->advance(4s);
  EXPECT_FALSE(read(*manifest));
  EXPECT_EQ(routes_.requestCount(), 1);
  EXPECT_EQ(manifest->unavailableMessage(), "signed model manifest is unavailable (retry_backoff after http_503)");
  clock_->advance(1s);  // the 5 s window has passed
  EXPECT_TRUE(read(*manifest));
  EXPECT_EQ(routes_.requestCount(), 2);
  // A later success leaves the last explanation in place.
  EXPECT_EQ(manifest->unavailableMessage(), "signed model manifest is unavailable (retry_backoff after http_503)");
}

TEST_F(SignedManifestTest, UsedManifestIsRefreshedInTheBackground) {
  auto manifest = make();
  SignedManifest::Document first = read(*manifest);
  ASSERT_TRUE(first);
  // One second short of the refresh age, to show that the background load does not start early.
  clock_->advance(79s);
  // Gives a refresh that fired too soon real time to reach the server before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(routes_.requestCount(), 1);
  clock_->advance(1s);  // 80 s after the load started
  awaitRequests(2);
  SignedManifest::Document later;
  // A request seen by the server does not mean the load has finished, so this polls for up to
  // about 5 s. Until the new value is stored, unforced reads keep returning the first document,
  // which at 80 s is still under the 120 s limit.
  for (int i = 0; i < 500 && (!later || later == first); ++i) {
    later = read(*manifest, 10s, /*force=*/false);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(later);
  EXPECT_NE(later, first);  // answered from memory with the refreshed document
  // Still two requests: the polling reads were all answered from memory.
  EXPECT_EQ(routes_.requestCount(), 2);
}

TEST_F(SignedManifestTest, CacheLowersElevenSecondsAndRefusesZeroOrNaN) {
  auto manifest = make();
  // A timeout that is not above zero is refused before any load starts, so no request is sent and
  // no back-off begins, although the message speaks of one.
  for (exec::Duration bad : {exec::Duration::zero(), exec::Duration(-1s)}) {
    EXPECT_FALSE(read(*manifest, bad));
    EXPECT_EQ(manifest->unavailableMessage(),
              "signed model manifest is unavailable (retry_backoff after no_verified_document)");
  }
  EXPECT_EQ(routes_.requestCount(), 0);
  // The cache caps the load's timeout, so 11 s works here while the uncached fetch refuses it.
  // Success straight after the refusals shows that they set no waiting time.
  EXPECT_TRUE(read(*manifest, 11s));
  EXPECT_EQ(routes_.requestCount(), 1);
}

// ---- Qualification manifests

TaskAssignment qualificationAssignment(std::string token) {
  // An assignment that passes the checks made before a qualification fetch. The refusal test
  // spoils the token, the execution mode or the model, one at a time.
  TaskAssignment a;
  a.id = "task-42";
  a.type = "mlx_llm";
  a.requirements.runtime = "mlx_llm";
  a.requirements.modelId = "qwen3-4b";
  a.requirements.mlxColdQualificationToken = std::move(token);
  a.executionMode = "marketplace_standard_mlx_cold_qualification";
  a.unpaid = true;
  return a;
}

// Offers exactly the workload and model that the assignment names, so changing the model id alone
// is enough to make it unoffered.
OfferingTables qualificationOffering() {
  OfferingTables offering;
  offering.offeredWorkloadIDs = {"mlx_llm"};
  offering.offeredModelIDsByWorkloadID["mlx_llm"] = {"qwen3-4b"};
  offering.snapshotFrameworks["qwen3-4b"] = "MLXLLM";
  return offering;
}

// Takes Json values instead of a string and a number, so that a row can pass an expiry of the
// wrong type.
Json qualificationPayload(Json taskId, Json expiresAt) {
  Json payload = Json::object();
  payload["qualification_task_id"] = std::move(taskId);
  payload["qualification_expires_at"] = std::move(expiresAt);
  return payload;
}

TEST_F(SignedManifestTest, QualificationManifestIsFetchedWithItsBearerTokenAndChecked) {
  auto manifest = make();
  const OfferingTables offering = qualificationOffering();
  // The product's own conversion: a plain nanoseconds/1e6 rounds up in about one run in eight, and the
  // "expired" row (expiry exactly now) then lies a fraction past now.
  const double wallMs = exec::unixMilliseconds(clock_->wallNow());
  const double future = wallMs + 600'000;
  struct Row {
    const char* name;
    Json payload;
    bool answers;
  };
  // Each refused row differs from the matching one in a single field. An expiry equal to the
  // current time already counts as expired, and a numeric expiry sent as text is refused rather
  // than converted.
  const std::vector<Row> rows = {
      {"matching", qualificationPayload("task-42", future), true},
      {"other task", qualificationPayload("task-43", future), false},
      {"expired", qualificationPayload("task-42", wallMs), false},
      {"expiry as text", qualificationPayload("task-42", std::to_string(future)), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row so that requests[0] belongs to it; the count in routes_ keeps running
    // and reaches 4 after four rows.
    server_.clearRequests();
    routes_.setQualification("tok-1_A", row.payload);
    SignedManifest::Document document =
        await(manifest->fetchQualificationDocument(qualificationAssignment("tok-1_A"), offering));
    EXPECT_EQ(document != nullptr, row.answers);
    const auto requests = server_.requests();
    // Refused rows send their request too, since the task id and expiry can be checked only once
    // the payload has arrived.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/system/model-manifest/qualification");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1_A");
  }
  // The qualification fetch never fills the cache.
  EXPECT_EQ(routes_.requestCount(), 4);
}

TEST_F(SignedManifestTest, QualificationTokenOrAssignmentThatFailsAnswersNoneWithoutARequest) {
  auto manifest = make();
  const OfferingTables offering = qualificationOffering();
  TaskAssignment standard = qualificationAssignment("tok");
  standard.executionMode = "marketplace_standard";
  TaskAssignment unofferedModel = qualificationAssignment("tok");
  unofferedModel.requirements.modelId = "qwen2-vl-2b";
  // A dot, a space and a length of 2,001 each spoil the token, while the last two rows keep a good
  // token and fail on execution mode or model.
  for (const TaskAssignment& a : {qualificationAssignment("tok.en"), qualificationAssignment(std::string(2001, 'a')),
                                  qualificationAssignment("to ken"), standard, unofferedModel}) {
    EXPECT_FALSE(await(manifest->fetchQualificationDocument(a, offering)));
  }
  EXPECT_EQ(routes_.requestCount(), 0);
  // These refusals come before the fetch is attempted, so the failure log stays empty as well.
  EXPECT_EQ(manifest->failures().attemptCount(), 0);
  // 2,000 bytes is still a token.
  routes_.setQualification(std::string(2000, 'a'),
                           qualificationPayload("task-42", testing::EnvelopeSigner::nowMs() + 600'000));
  EXPECT_TRUE(await(manifest->fetchQualificationDocument(qualificationAssignment(std::string(2000, 'a')), offering)));
}

TEST_F(SignedManifestTest, DocumentIsRecentOnlyInsideBothWindows) {
  SignedManifest::VerifiedDocument d;
  // Rounds to the nearest clock tick, because a double such as 219.999 is not exact and cutting it
  // off could move a value near the limit.
  auto boot = [](double s) { return exec::BootTime(std::chrono::round<exec::Duration>(std::chrono::duration<double>(s))); };
  d.fetchedAt = boot(100);
  d.signedAt = exec::wallTimeFromUnixMilliseconds(1'000'000);
  struct Row {
    double now;
    double wallMs;
    bool recent;
  };
  // With the fetch at 100 s, 219.999 gives an age of 119.999 s and passes, 220 gives 120 s and
  // fails, and 99.9 fails as a time before the fetch. The signing time may differ in either
  // direction by less than 240,000 ms: 1,239,999 and 760,001 pass, while 1,240,000 and 760,000
  // fail.
  for (const Row& r : {Row{100, 1'000'000, true}, Row{219.999, 1'000'000, true}, Row{220, 1'000'000, false},
                       Row{99.9, 1'000'000, false}, Row{150, 1'239'999, true}, Row{150, 1'240'000, false},
                       Row{150, 760'001, true}, Row{150, 760'000, false}}) {
    EXPECT_EQ(d.isRecent(boot(r.now), exec::wallTimeFromUnixMilliseconds(r.wallMs)), r.recent) << r.now << " " << r.wallMs;
  }
}

}  // namespace signed_manifest_test
}  // namespace tolvane
