/*
 * Pins the wire form of the start and control envelopes and what decoding accepts. Most tests
 * encode a fixture record, edit the JSON tree and decode it again, then look either at the
 * resulting record or at the path of the first failing field. Together they fix the split of work:
 * decoding insists on presence and type and ignores unknown keys, while ranges and contradictions
 * pass through. The last tests cover the equality that the round-trip checks depend on.
 */
#include "app/Security/runner_ipc_messages.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

#include <functional>

#include "app/Security/runner_ipc_test_support.h"

namespace tolvane {
namespace runner_ipc_messages_test {

using json::Json;
using json::JsonError;
namespace fixtures = runner_ipc_fixtures;

TEST(PortableRunnerIPCControlEnvelopeTest, GoldenEncoding) {
  // Compares the complete text, so a renamed key, a changed key order or a different number format
  // fails here even if encoding and decoding still agree with each other.
  EXPECT_EQ(json::dump(fixtures::control(3, PortableRunnerIPCControlAction::drain).toJson()),
            R"({"schema_version":"portable-runner-ipc-v1","message_type":"control","identity":{"request_id":"req-1",)"
            R"("task_id":"task-1","attempt":1,"run_id":"run-1","idempotency_key":"idem-1","operation_id":"op.transcribe",)"
            R"("implementation_id":"impl.whisper","runner_contract_id":"runner-contract","runner_contract_version":"1.0"},)"
            R"("control_sequence":3,"action":"drain","reason_code":"owner_paused","issued_at_ms":1700000001000,"deadline_ms":1700000002000})");
}

TEST(PortableRunnerIPCControlEnvelopeTest, DecodeRules) {
  const Json good = fixtures::control(1, PortableRunnerIPCControlAction::cancel).toJson();
  // Wrong case, an unknown word and empty text are all refused at the action field; there is no
  // fallback to the enum's default.
  for (const char* action : {"Cancel", "DRAIN", "stop", ""}) {
    Json o = good;
    o["action"] = action;
    EXPECT_EQ(record_test::errorPath([&] { PortableRunnerIPCControlEnvelope::fromJson(o); }), "action") << action;
  }
  Json nullReason = good;
  // Null does not stand for an empty string: null fails, while "" below decodes to an empty
  // reason.
  nullReason["reason_code"] = nullptr;
  EXPECT_EQ(record_test::errorPath([&] { PortableRunnerIPCControlEnvelope::fromJson(nullReason); }), "reason_code");
  Json emptyReason = good;
  emptyReason["reason_code"] = "";
  EXPECT_EQ(PortableRunnerIPCControlEnvelope::fromJson(emptyReason).reasonCode, "");

  auto a = fixtures::control(1, PortableRunnerIPCControlAction::cancel);
  auto b = a;
  // Changes one field only, to show that the reason code takes part in equality.
  b.reasonCode = "other";
  EXPECT_NE(a, b);
  EXPECT_EQ(PortableRunnerIPCControlEnvelope::fromJson(good), a);
}

TEST(PortableRunnerIPCStartEnvelopeTest, RoundTripsAndIgnoresUnknownKeys) {
  const auto start = fixtures::start();
  Json encoded = start.toJson();
  // Goes through text and not just the JSON tree, so dumping and parsing are covered as well.
  EXPECT_EQ(PortableRunnerIPCStartEnvelope::fromJson(json::parse(json::dump(encoded))), start);

  Json extra = encoded;
  // Adds unknown keys at three depths: in the envelope, in a nested record and in a record inside
  // that one.
  extra["future"] = 1;
  extra["identity"]["shard"] = "x";
  extra["negotiation"]["limits"]["max_gpu"] = 2;
  auto decoded = PortableRunnerIPCStartEnvelope::fromJson(extra);
  EXPECT_EQ(decoded, start);
  // The unknown keys are dropped and not carried along: encoding the decoded record gives the
  // original text again.
  EXPECT_EQ(json::dump(decoded.toJson()), json::dump(encoded));
}

TEST(PortableRunnerIPCStartEnvelopeTest, FirstFailingFieldInDepthFirstOrder) {
  struct Case {
    std::string what;
    std::function<void(Json&)> edit;
    std::string path;
  };
  // Cases with two faults show the order: an absent identity wins over an absent payload, and a
  // fault inside identity wins over a later top-level key. 1e19 exceeds the 64-bit maximum of
  // about 9.22e18, and 1.5 is a number but not a whole one. List positions in paths count from 0,
  // so capabilities[1] is the second entry.
  const Case cases[] = {
      {"no offering effect", [](Json& o) { o.erase("offering_effect"); }, "offering_effect"},
      {"no identity nor payload", [](Json& o) { o.erase("identity"); o.erase("payload"); }, "identity"},
      {"attempt as text", [](Json& o) { o["identity"]["attempt"] = "1"; }, "identity.attempt"},
      {"attempt too big", [](Json& o) { o["identity"]["attempt"] = 1e19; }, "identity.attempt"},
      {"nested before later top key", [](Json& o) { o["identity"].erase("run_id"); o.erase("deadline_ms"); }, "identity.run_id"},
      {"capabilities null", [](Json& o) { o["negotiation"]["capabilities"] = nullptr; }, "negotiation.capabilities"},
      {"capabilities missing", [](Json& o) { o["negotiation"].erase("capabilities"); }, "negotiation.capabilities"},
      {"capability without version", [](Json& o) { o["negotiation"]["capabilities"][1].erase("version"); },
       "negotiation.capabilities[1].version"},
      {"limits without runtime", [](Json& o) { o["negotiation"]["limits"].erase("max_runtime_ms"); },
       "negotiation.limits.max_runtime_ms"},
      {"verified at not whole", [](Json& o) { o["artifact_attestation"]["verified_at_ms"] = 1.5; },
       "artifact_attestation.verified_at_ms"},
      {"payload as array", [](Json& o) { o["payload"] = Json::array(); }, "payload"},
      {"result contract digest null", [](Json& o) { o["result_contract"]["schema_sha256"] = nullptr; },
       "result_contract.schema_sha256"},
      {"deadline as float", [](Json& o) { o["deadline_ms"] = 1.25; }, "deadline_ms"},
  };
  for (const auto& c : cases) {
    // Encoded anew for each case, since the edits erase keys in place.
    Json o = fixtures::start().toJson();
    c.edit(o);
    EXPECT_EQ(record_test::errorPath([&] { PortableRunnerIPCStartEnvelope::fromJson(o); }), c.path) << c.what;
  }
}

TEST(PortableRunnerIPCStartEnvelopeTest, NoRangeOrCrossFieldChecksWhenDecoding) {
  Json o = fixtures::start().toJson();
  o["identity"]["attempt"] = -4;
  o["payload"]["payload_bytes"] = -1;
  // Far before the issue time; the lifecycle validator refuses that, decoding does not.
  o["deadline_ms"] = 5;
  o["negotiation"]["limits"]["max_events"] = 0;
  o["negotiation"]["limits"]["max_log_events"] = -2;
  // An empty list is valid, unlike a null or absent one.
  o["negotiation"]["capabilities"] = Json::array();
  // Now contradicts the operation id in the identity, which decoding leaves alone.
  o["artifact_attestation"]["operation_id"] = "something else";
  auto decoded = PortableRunnerIPCStartEnvelope::fromJson(o);
  EXPECT_EQ(decoded.identity.attempt, -4);
  EXPECT_EQ(decoded.negotiation.limits.maxLogEvents, -2);
  EXPECT_TRUE(decoded.negotiation.capabilities.empty());
}

TEST(PortableRunnerIPCNegotiatedContractTest, EqualityIsOrderedAndCanonical) {
  auto a = fixtures::start().negotiation;
  auto b = a;
  // Same entries in another order: the capability list compares as a sequence, not as a set.
  std::swap(b.capabilities[0], b.capabilities[1]);
  EXPECT_NE(a, b);
  b = a;
  b.limits.maxEvents += 1;
  EXPECT_NE(a, b);
  // Starts again from an equal pair, so that the runner id is the only difference tested.
  b = a;
  a.runnerID = "caf\xC3\xA9";   // precomposed e-acute
  b.runnerID = "cafe\xCC\x81";  // e + combining acute
  EXPECT_EQ(a, b);
  // Equivalence covers different encodings of the same letter; it does not ignore accents, so a
  // plain e still differs.
  b.runnerID = "cafe";
  EXPECT_NE(a, b);
}

TEST(PortableRunnerIPCArtifactAttestationTest, RoundTrips) {
  auto attestation = fixtures::start().artifactAttestation;
  EXPECT_EQ(PortableRunnerIPCArtifactAttestation::fromJson(attestation.toJson()), attestation);
  auto other = attestation;
  // One millisecond is enough: the verification time belongs to the attestation's equality.
  other.verifiedAtMs += 1;
  EXPECT_NE(other, attestation);
}

}  // namespace runner_ipc_messages_test
}  // namespace tolvane
