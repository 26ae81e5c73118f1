/*
 * Runs Envelope::verify on envelopes signed by the fixture, with the current time passed in as a
 * value so that results do not depend on the real clock. One table-driven test changes a valid
 * envelope in a single row per case and compares both the outcome and the nonce cache. The other
 * tests pin the exact signed bytes and the domain constants, the treatment of composed and
 * decomposed names, and how long a nonce is remembered. Caches are local to a row or a test, so
 * nonces can be reused between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "app/Security/envelope.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/json/base64.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane {
namespace envelope_verify_test {

using Json = json::Json;
using Case = Envelope::VerifyError::Case;
using Domain = testing::EnvelopeSigner::Domain;

// Unix milliseconds held as a double. The value is far below 2^53, so whole milliseconds, and the
// quarter millisecond used in one row, are exact.
constexpr double kNow = 1767225600000;
constexpr double kSkew = 300'000;
// The same length as kSkew in the type verify takes. Change the two together, or the rows at the
// edge of the window no longer test the edge.
constexpr std::chrono::milliseconds kTolerance{300'000};

exec::WallTime at(double ms) { return exec::wallTimeFromUnixMilliseconds(ms); }

// Copies by range and not as a C string, so the zero byte that ends a domain takes part in
// comparisons.
std::string bytesText(crypto::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

class EnvelopeVerifyTest : public ::testing::Test {
 public:
  testing::EnvelopeSigner signer{"test-2026"};
  // The resolver knows this key too, so an envelope relabelled with its kid passes the key lookup
  // and is refused by the signature check.
  testing::EnvelopeSigner otherSigner{"other-2026"};

  Envelope::KeyResolver resolver() const {
    std::map<std::string, crypto::Ed25519PublicKey> keys{
        {signer.kid(), signer.privateKey().publicKey()},
        {otherSigner.kid(), otherSigner.privateKey().publicKey()},
    };
    // The map is captured by value because the returned function outlives this call. An unlisted
    // kid gives nothing, which verify reports as unknownKid.
    return [keys](const std::string& kid) -> std::optional<crypto::Ed25519PublicKey> {
      auto it = keys.find(kid);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
  }

  static Json assignPayload() {
    // The inputs array mixes an integer, a fraction, a string, null and a boolean, so a signature
    // only fits if signer and verifier write each of these kinds alike.
    return Json{{"task_id", "t-1"}, {"model", "m"}, {"inputs", Json::array({1, 2.5, "x", nullptr, true})}};
  }

  // The nonce defaults to the same n-1 for each envelope, so two of them verified against one
  // cache would collide as a replay.
  Json signedEnvelope(double signedAt = kNow, const std::string& nonce = "n-1", Domain domain = Domain::taskAssign) {
    return signer.sign("assign", assignPayload(), domain, signedAt, nonce);
  }
};

// One row per step of the verification order, plus the edges of each step.
// Every failing row also proves that the cache was left exactly as it was.
TEST_F(EnvelopeVerifyTest, ChecksRunInOrderAndFirstFailureDecides) {
  // One case of the table. make receives the fixture so that it can sign with either key, and
  // domain and nowMs need stating only where a row departs from the defaults.
  struct Row {
    const char* name;
    std::function<Json(EnvelopeVerifyTest&)> make;
    std::optional<Envelope::VerifyError> expected;  // nothing: success
    crypto::ByteView domain = {};                    // empty: task-assign (the default)
    double nowMs = kNow;
  };
  // Applies the change after signing, so the signature still covers the original content. The
  // inner lambda keeps its own copy of change, since it runs long after this call returns.
  auto modified = [](std::function<void(Json&)> change) {
    return [change](EnvelopeVerifyTest& t) {
      Json e = t.signedEnvelope();
      change(e);
      return e;
    };
  };
  auto valid = [](EnvelopeVerifyTest& t) { return t.signedEnvelope(); };
  using E = Envelope::VerifyError;
  // Put into envelopes after signing, because a NaN has no canonical form that could be signed.
  Json nanPayload = Json{{"x", std::nan("")}};

  const std::vector<Row> rows = {
      {"valid", valid, std::nullopt},
      // 1-2: shape
      {"not_an_object", [](EnvelopeVerifyTest&) { return Json::array({1}); }, E::malformed()},
      {"type_missing", modified([](Json& e) { e.erase("type"); }), E::malformed()},
      {"type_not_string", modified([](Json& e) { e["type"] = 1; }), E::malformed()},
      {"payload_missing", modified([](Json& e) { e.erase("payload"); }), E::malformed()},
      {"payload_array", modified([](Json& e) { e["payload"] = Json::array(); }), E::malformed()},
      {"payload_missing_and_sig_missing",
       modified([](Json& e) {
         // With both gone, malformed shows that the payload is examined before sig; the other
         // order would give signatureInvalid.
         e.erase("payload");
         e.erase("sig");
       }),
       E::malformed()},
      // 3: sig
      {"sig_absent", modified([](Json& e) { e.erase("sig"); }), E::signatureInvalid()},
      {"sig_null", modified([](Json& e) { e["sig"] = nullptr; }), E::signatureInvalid()},
      {"sig_string", modified([](Json& e) { e["sig"] = "sig"; }), E::malformed()},
      {"sig_empty_object", modified([](Json& e) { e["sig"] = Json::object(); }), E::unsupportedAlgorithm("?")},
      // 4: alg
      {"alg_lower_case", modified([](Json& e) { e["sig"]["alg"] = "ed25519"; }), E::unsupportedAlgorithm("ed25519")},
      {"alg_number", modified([](Json& e) { e["sig"]["alg"] = 25519; }), E::unsupportedAlgorithm("?")},
      {"alg_and_kid_missing",
       modified([](Json& e) {
         // A missing kid alone is malformed, so this result proves that alg is read first.
         e["sig"].erase("alg");
         e["sig"].erase("kid");
       }),
       E::unsupportedAlgorithm("?")},
      {"alg_wrong_and_too_old",
       modified([](Json& e) {
         // A signed_at of 0 lies far outside the window, yet the algorithm is reported because it
         // is checked before the clock.
         e["sig"]["alg"] = "ES256";
         e["sig"]["signed_at"] = 0;
       }),
       E::unsupportedAlgorithm("ES256")},
      // 5-8: the other sig members
      {"kid_missing", modified([](Json& e) { e["sig"].erase("kid"); }), E::malformed()},
      {"kid_number", modified([](Json& e) { e["sig"]["kid"] = 7; }), E::malformed()},
      {"signed_at_missing", modified([](Json& e) { e["sig"].erase("signed_at"); }), E::malformed()},
      {"signed_at_digit_string", modified([](Json& e) { e["sig"]["signed_at"] = "1767225600000"; }), E::malformed()},
      {"nonce_missing", modified([](Json& e) { e["sig"].erase("nonce"); }), E::malformed()},
      {"nonce_number", modified([](Json& e) { e["sig"]["nonce"] = 42; }), E::malformed()},
      {"value_missing", modified([](Json& e) { e["sig"].erase("value"); }), E::malformed()},
      {"value_url_safe_alphabet",
       modified([](Json& e) {
         // Rewrites the value in the URL-safe alphabet, which the decoder must refuse.
         std::string v = e["sig"]["value"];
         for (char& c : v) c = c == '+' ? '-' : c == '/' ? '_' : c;
         // Force at least one URL-safe character whatever the signature.
         v[0] = '-';
         e["sig"]["value"] = v;
       }),
       E::malformed()},
      {"value_unpadded",
       modified([](Json& e) {
         // A 64-byte signature takes 88 base64 characters ending in two equals signs; cutting at
         // the first one leaves 86.
         std::string v = e["sig"]["value"];
         e["sig"]["value"] = v.substr(0, v.find('='));
       }),
       E::malformed()},
      {"value_with_whitespace",
       modified([](Json& e) { e["sig"]["value"] = " " + e["sig"]["value"].get<std::string>(); }), E::malformed()},
      {"malformed_value_and_too_old",
       modified([](Json& e) {
         // The exclamation mark is no base64 character. Decoding comes before the clock check, so
         // the old timestamp goes unreported.
         e["sig"]["value"] = "!";
         e["sig"]["signed_at"] = 0;
       }),
       E::malformed()},
      // 9: clock
      {"signed_at_exactly_tolerance_before", [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow - kSkew); },
       std::nullopt},
      {"signed_at_exactly_tolerance_after", [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow + kSkew); },
       std::nullopt},
      {"signed_at_one_ms_too_old", [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow - kSkew - 1); },
       E::skewedTimestamp(kNow - kSkew - 1)},
      {"signed_at_one_ms_too_new", [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow + kSkew + 1); },
       E::skewedTimestamp(kNow + kSkew + 1)},
      {"too_old_and_wrongly_signed",
       [](EnvelopeVerifyTest& t) {
         // Both the clock and the signature would refuse this one; the expected error shows that
         // the clock is asked first.
         Json e = t.signedEnvelope(kNow - kSkew - 1);
         e["payload"]["task_id"] = "t-2";
         return e;
       },
       E::skewedTimestamp(kNow - kSkew - 1)},
      {"signed_at_with_fraction", [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow - 0.25); }, std::nullopt},
      {"signed_at_true_counts_as_one",
       [](EnvelopeVerifyTest& t) {
         // Signed with the number 1 and then changed to true, which verify reads as 1.0. The
         // rebuilt message is therefore the same and the signature fits. The row sets the current
         // time to 1 ms so that the clock check passes too.
         Json e = t.signedEnvelope(1);
         e["sig"]["signed_at"] = true;
         return e;
       },
       std::nullopt, {}, 1.0},
      // 10: replay (the fixture's cache holds "seen-before")
      {"nonce_seen_and_kid_unknown",
       [](EnvelopeVerifyTest& t) {
         // The replay lookup precedes the key lookup, so the unknown kid is not what gets
         // reported.
         Json e = t.signedEnvelope(kNow, "seen-before");
         e["sig"]["kid"] = "nobody";
         return e;
       },
       E::nonceReplay()},
      // 11: key
      {"kid_unknown", modified([](Json& e) { e["sig"]["kid"] = "nobody"; }), E::unknownKid("nobody")},
      {"kid_unknown_and_payload_not_writable",
       [nanPayload](EnvelopeVerifyTest& t) {
         // The key is looked up before the message is built, so the NaN is never reached.
         Json e = t.signedEnvelope();
         e["payload"] = nanPayload;
         e["sig"]["kid"] = "nobody";
         return e;
       },
       E::unknownKid("nobody")},
      // 12: message
      {"payload_with_nan",
       [nanPayload](EnvelopeVerifyTest& t) {
         // The replacement is still an object and passes the shape check; it fails only when the
         // message is encoded.
         Json e = t.signedEnvelope();
         e["payload"] = nanPayload;
         return e;
       },
       E::malformed()},
      {"payload_with_invalid_utf8", modified([](Json& e) { e["payload"]["bad"] = std::string("\xFF"); }),
       E::malformed()},
      // 13: signature
      {"signature_63_bytes",
       modified([](Json& e) { e["sig"]["value"] = json::base64Encode(crypto::Bytes(63, 1)); }),
       E::signatureInvalid()},
      {"signed_by_other_key_under_this_kid",
       [](EnvelopeVerifyTest& t) {
         // The kid resolves to a known key, but that key did not make the signature.
         Json e = t.otherSigner.sign("assign", assignPayload(), Domain::taskAssign, kNow, "n-1");
         e["sig"]["kid"] = t.signer.kid();
         return e;
       },
       E::signatureInvalid()},
      {"type_changed", modified([](Json& e) { e["type"] = "cancel"; }), E::signatureInvalid()},
      {"payload_changed", modified([](Json& e) { e["payload"]["model"] = "n"; }), E::signatureInvalid()},
      {"payload_member_added", modified([](Json& e) { e["payload"]["extra"] = 1; }), E::signatureInvalid()},
      {"signed_at_changed", modified([](Json& e) { e["sig"]["signed_at"] = kNow - 1; }), E::signatureInvalid()},
      {"nonce_changed", modified([](Json& e) { e["sig"]["nonce"] = "n-2"; }), E::signatureInvalid()},
      {"extra_envelope_and_sig_members",
       modified([](Json& e) {
         // The message is built from nonce, payload, signed_at and type alone, so members beyond
         // these do not disturb the signature.
         e["route"] = "r";
         e["sig"]["x5c"] = Json::array();
       }),
       std::nullopt},
      {"kid_and_alg_not_covered",
       [](EnvelopeVerifyTest& t) {
         // The kid is not part of the signed bytes. The refusal comes from the swapped kid
         // selecting the other signer's key, not from a changed message.
         Json e = t.signedEnvelope();
         e["sig"]["kid"] = t.otherSigner.kid();
         return e;
       },
       E::signatureInvalid()},
      // Domains
      {"model_manifest_signature_under_task_assign",
       [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow, "n-1", Domain::modelManifest); },
       E::signatureInvalid()},
      {"model_manifest_under_model_manifest",
       [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow, "n-1", Domain::modelManifest); }, std::nullopt,
       Envelope::domainModelManifest()},
      {"sealed_execution_under_model_manifest",
       [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow, "n-1", Domain::sealedExecution); },
       E::signatureInvalid(), Envelope::domainModelManifest()},
      {"sealed_execution_under_sealed_execution",
       [](EnvelopeVerifyTest& t) { return t.signedEnvelope(kNow, "n-1", Domain::sealedExecution); }, std::nullopt,
       Envelope::domainSealedExecution()},
      {"task_assign_under_sealed_execution", valid, E::signatureInvalid(), Envelope::domainSealedExecution()},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json envelope = row.make(*this);
    Envelope::NonceCache cache;
    cache.insert("seen-before", at(kNow - 1000));
    cache.insert("old-entry", at(kNow - 10'000'000));  // older than the ttl, not yet pruned
    // The snapshot catches two side effects of a failed call: recording its own nonce would add an
    // entry, and pruning would drop old-entry.
    const auto before = cache.seen;

    // Rows without a domain go through the shorter overload, which also tests that its default is
    // the task-assign domain.
    auto result = row.domain.empty()
                      ? Envelope::verify(envelope, at(row.nowMs), kTolerance, cache, resolver())
                      : Envelope::verify(envelope, at(row.nowMs), kTolerance, cache, row.domain, resolver());
    if (!row.expected) {
      // A failed ASSERT leaves the whole test, so later rows do not run; the trace above names the
      // row that stopped it.
      ASSERT_TRUE(result.ok()) << "failed with case " << static_cast<int>(result.error().kind());
      EXPECT_EQ(result.verified().type, envelope["type"]);
      EXPECT_EQ(result.verified().payload, envelope["payload"]);
      EXPECT_TRUE(cache.contains(envelope["sig"]["nonce"]));
    } else {
      ASSERT_FALSE(result.ok());
      // Comparing the kinds as integers gives a readable number on failure. The full comparison
      // after it also covers the value an error carries, such as the kid or the timestamp.
      EXPECT_EQ(static_cast<int>(result.error().kind()), static_cast<int>(row.expected->kind()));
      EXPECT_EQ(result.error(), *row.expected);
      EXPECT_EQ(cache.seen.size(), before.size());
      for (const auto& [nonce, entry] : before) {
        ASSERT_TRUE(cache.contains(nonce)) << nonce;
        EXPECT_EQ(cache.seen.at(nonce).recordedAt, entry.recordedAt);
      }
    }
  }
}

TEST_F(EnvelopeVerifyTest, WorkedExampleSignsTheDocumentedBytes) {
  // The members are given out of order and with spaces, so the expected text shows both the
  // sorting and the compact form.
  Json payload = json::parse(R"({"b": [true, null], "a": "x"})");
  // The length is needed because a C string would end at the zero byte: one leading byte, eleven
  // for task-assign and one trailing make 13.
  std::string golden =
      std::string("\x01task-assign\x00", 13) +
      R"({"nonce":"n-42","payload":{"a":"x","b":[true,null]},"signed_at":1767225600000,"type":"cancel"})";
  EXPECT_EQ(testing::EnvelopeSigner::signedMessage(Domain::taskAssign, "cancel", payload, kNow, "n-42"), golden);

  // A signature over exactly these bytes verifies under the default domain.
  Json envelope = json::parse(R"({"type":"cancel","payload":{"b":[true,null],"a":"x"},
      "sig":{"alg":"Ed25519","kid":"test-2026","signed_at":1767225600000,"nonce":"n-42"}})");
  // Signs the literal itself and not the signer's output. The verifier builds its message with its
  // own code, so success ties it to the same bytes as the signer.
  envelope["sig"]["value"] = json::base64Encode(signer.privateKey().sign(crypto::asBytes(golden)));
  Envelope::NonceCache cache;
  auto result = Envelope::verify(envelope, at(kNow), kTolerance, cache, resolver());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.verified().type, "cancel");
  EXPECT_EQ(result.verified().payload.dump(), R"({"b":[true,null],"a":"x"})");
}

TEST_F(EnvelopeVerifyTest, SigningDomainsAreTheSharedConstants) {
  // The lengths count the leading byte, the name and the closing zero: 1 + 14 + 1 is 16 here, and
  // 1 + 16 + 1 is 18 for the next.
  EXPECT_EQ(bytesText(Envelope::domainModelManifest()), std::string("\x02model-manifest\x00", 16));
  EXPECT_EQ(bytesText(Envelope::domainSealedExecution()), std::string("\x03sealed-execution\x00", 18));
  // The signer helper and the verifier each supply domain bytes, and signatures only fit while the
  // two agree.
  EXPECT_EQ(bytesText(testing::EnvelopeSigner::domainBytes(Domain::modelManifest)),
            bytesText(Envelope::domainModelManifest()));
  EXPECT_EQ(bytesText(testing::EnvelopeSigner::domainBytes(Domain::sealedExecution)),
            bytesText(Envelope::domainSealedExecution()));
}

TEST_F(EnvelopeVerifyTest, DecomposedPayloadNamesVerifyAgainstComposedSignature) {
  Json composed = Json{{"caf\xC3\xA9", 1}};
  Json envelope = signer.sign("assign", composed, Domain::taskAssign, kNow, "n-nfc");
  // The signed name holds é as one code point, C3 A9; this one holds a plain e followed by the
  // combining accent CC 81. The signature can only fit if the canonical form writes both names
  // alike.
  envelope["payload"] = Json{{"cafe\xCC\x81", 1}};
  Envelope::NonceCache cache;
  auto result = Envelope::verify(envelope, at(kNow), kTolerance, cache, resolver());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.verified().payload.contains("cafe\xCC\x81")) << "names are returned as received";
}

TEST_F(EnvelopeVerifyTest, SameEnvelopeTwiceIsAReplayOnlyWithinOneCache) {
  Json envelope = signedEnvelope();
  Envelope::NonceCache shared;
  EXPECT_TRUE(Envelope::verify(envelope, at(kNow), kTolerance, shared, resolver()).ok());
  // One millisecond later the envelope is still well inside its window, so only the remembered
  // nonce can refuse it.
  auto second = Envelope::verify(envelope, at(kNow + 1), kTolerance, shared, resolver());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), Envelope::VerifyError::nonceReplay());

  // The same envelope passes twice when each call has a new cache, which shows that nonces are not
  // remembered anywhere else.
  for (int i = 0; i < 2; ++i) {
    Envelope::NonceCache fresh;
    EXPECT_TRUE(Envelope::verify(envelope, at(kNow), kTolerance, fresh, resolver()).ok());
  }
}

TEST_F(EnvelopeVerifyTest, ExpiredNonceIsForgottenOnlyAfterALaterSuccess) {
  Envelope::NonceCache cache;
  const double t = kNow;
  const double ttl = exec::milliseconds(cache.ttl);
  // Dated at the past edge of the window, so its window has closed by t + ttl.
  Json first = signer.sign("assign", assignPayload(), Domain::taskAssign, t - kSkew, "n-first");
  ASSERT_TRUE(Envelope::verify(first, at(t), kTolerance, cache, resolver()).ok());

  // A tolerance wide enough to reach the replay step again later.
  const auto wide = kTolerance + cache.ttl + std::chrono::milliseconds(1);
  // The frame is now ttl + 1 ms plus 300,000 ms old, exactly the wide tolerance, so it passes the
  // clock and reaches the replay lookup. A refused call must not prune, so the nonce is still
  // there.
  auto stillSeen = Envelope::verify(first, at(t + ttl + 1), wide, cache, resolver());
  ASSERT_FALSE(stillSeen.ok()) << "no success since t + ttl, so nothing was pruned";
  EXPECT_EQ(stillSeen.error(), Envelope::VerifyError::nonceReplay());

  // This success comes exactly ttl after the first one, which pins the edge: an entry whose age
  // equals the ttl is already dropped.
  Json other = signer.sign("assign", assignPayload(), Domain::taskAssign, t + ttl, "n-other");
  ASSERT_TRUE(Envelope::verify(other, at(t + ttl), kTolerance, cache, resolver()).ok());
  EXPECT_FALSE(cache.contains("n-first"));
  // With its nonce forgotten the old frame is accepted again, but only under the wide tolerance;
  // at kTolerance the clock would refuse it.
  EXPECT_TRUE(Envelope::verify(first, at(t + ttl + 1), wide, cache, resolver()).ok());
}

// Guards the expiry that verify hands to the cache, signed_at plus the tolerance. If entries were
// kept for the ttl alone, a frame dated ahead could outlast its nonce and be accepted a second
// time.
TEST_F(EnvelopeVerifyTest, FutureDatedFrameCannotBeReplayedAfterTheTtl) {
  Envelope::NonceCache cache;
  const double t = kNow;
  // Dated at the far edge of the window: inside it until t + 2 * skew.
  Json frame = signer.sign("assign", assignPayload(), Domain::taskAssign, t + kSkew, "n-future");
  ASSERT_TRUE(Envelope::verify(frame, at(t), kTolerance, cache, resolver()).ok());

  // A later success after the ttl prunes the cache.
  const double later = t + exec::milliseconds(cache.ttl) + 1;
  // The frame, dated t + 300,000, stays acceptable until t + 600,000, so the test relies on ttl +
  // 1 ms not exceeding 600,000 ms. With a longer ttl the replay check below would end at the clock
  // instead.
  Json other = signer.sign("assign", assignPayload(), Domain::taskAssign, later, "n-other");
  ASSERT_TRUE(Envelope::verify(other, at(later), kTolerance, cache, resolver()).ok());

  // The frame is still inside its clock window, so its nonce must still count.
  auto replay = Envelope::verify(frame, at(later), kTolerance, cache, resolver());
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), Envelope::VerifyError::nonceReplay());

  // Once the window has passed the entry may go; the frame is refused by the clock.
  const double afterWindow = t + 2 * kSkew + 1;
  // At t + 600,001 the frame is 300,001 ms old, one past the tolerance. This success is what
  // triggers the pruning, and the clock now refuses the frame without help from the cache.
  Json third = signer.sign("assign", assignPayload(), Domain::taskAssign, afterWindow, "n-third");
  ASSERT_TRUE(Envelope::verify(third, at(afterWindow), kTolerance, cache, resolver()).ok());
  EXPECT_FALSE(cache.contains("n-future"));
  auto late = Envelope::verify(frame, at(afterWindow), kTolerance, cache, resolver());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), Case::skewedTimestamp);
}

}  // namespace envelope_verify_test
}  // namespace tolvane
