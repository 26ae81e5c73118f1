/*
 * Tests which signed manifests the verifier accepts and which error each refusal gives. The
 * fixture builds one valid manifest and a resolver for the signer's key; most tests alter that
 * manifest or its envelope, sign it again and compare the outcome as a short string. Signing after
 * the change matters, because otherwise every altered payload would stop at the signature. The
 * remaining tests look at when a nonce counts as used, in the in-memory cache and in the ledger.
 */
#include "app/Execution/sealed_execution_manifest.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_manifest_replay_ledger.h"
#include "platform/crypto/random.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace sealed_execution_manifest_test {

using VerifyKind = SealedExecutionManifestVerifier::VerifyError::Kind;
using ContractKind = SealedExecutionManifestContractError::Kind;
using Verifier = SealedExecutionManifestVerifier;

// Signing and verification share this moment, so the offsets in the rows below are exact distances
// from the verifier's present time.
constexpr double kNow = 1'800'000'000'000.0;
const exec::WallTime kNowTime = exec::wallTimeFromUnixMilliseconds(kNow);

// What a verification ended with: "ok", a verify error, a contract error.
std::string outcome(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const Verifier::VerifyError& error) {
    // Envelope failures are told apart by their case number. This has to come before the plain
    // message, which would be the same "envelope" for all of them except a replay.
    if (error.kind() == VerifyKind::envelope) {
      return "envelope:" + std::to_string(static_cast<int>(error.envelopeError()->kind()));
    }
    return error.what();
  } catch (const SealedExecutionManifestContractError& error) {
    return error.what();
  } catch (const SealedTaskKeyEnvelopeContractError& error) {
    // The prefix keeps a task key error from being mistaken for a manifest contract error with the
    // same text.
    return std::string("taskKey:") + error.what();
  }
}

// Every test gets new keys, a new data key and a freshly built valid manifest, so no edit carries
// over from one test to another.
class SealedExecutionManifestVerifierTest : public ::testing::Test {
 protected:
  // Declared before the sealer because the sealer's initialiser reads the public key.
  crypto::P256PrivateKey executor_ = crypto::P256PrivateKey::generate();
  testing::TestSealer sealer_{executor_.publicKey()};
  crypto::Bytes dek_ = crypto::randomBytes(32);
  SealedArtifactDescriptor input_;
  SealedExecutionManifest manifest_;
  Envelope::KeyResolver resolver_;

  void SetUp() override {
    // Only the descriptor is wanted here; the returned ciphertext is dropped, since verification
    // looks at the manifest and never at the input bytes.
    testing::encryptChunked(crypto::toBytes("hello"), dek_, "task-1", SealedArtifactCryptography::Role::input,
                            std::nullopt, 4096, input_);
    // The workload is not a model workload, so the valid manifest has a null model id. The rows on
    // model ids depend on this.
    manifest_ = sealer_.manifest("task-1", "cpu_bench", dek_, input_, kNow);
    const crypto::Bytes key = sealer_.signer().publicKeyRaw();
    const std::string kid = sealer_.signer().kid();
    // Answers only for the sealer's key id, from copies that do not depend on the fixture's
    // members.
    resolver_ = [key, kid](const std::string& asked) -> std::optional<crypto::Ed25519PublicKey> {
      if (asked != kid) return std::nullopt;
      return crypto::Ed25519PublicKey::fromRaw(key);
    };
  }

  // Signs the payload as it stands and verifies it at the same moment. With a valid signature, a
  // new nonce and an empty cache, a refusal can come only from the envelope type or the payload.
  std::string verifyPayload(const json::Json& payload, const std::string& type = "sealed-execution",
                            double now = kNow) {
    const std::string envelope = sealer_.signer().sign(type, payload, testing::EnvelopeSigner::Domain::sealedExecution,
                                                       now, "nonce-" + std::to_string(counter_++)).dump();
    Envelope::NonceCache cache;
    const exec::WallTime at = exec::wallTimeFromUnixMilliseconds(now);
    return outcome([&] { Verifier::verify(crypto::asBytes(envelope), at, cache, resolver_); });
  }
  int counter_ = 0;
};

TEST_F(SealedExecutionManifestVerifierTest, ValidManifestRoundTrips) {
  const std::string envelope = sealer_.signer().sign("sealed-execution", manifest_.toJson(),
                                                     testing::EnvelopeSigner::Domain::sealedExecution, kNow, "n1").dump();
  Envelope::NonceCache cache;
  const auto verified = Verifier::verify(crypto::asBytes(envelope), kNowTime, cache, resolver_);
  // Compares every field, so a value lost or altered between encoding and decoding shows up here.
  EXPECT_EQ(verified, manifest_);
  EXPECT_TRUE(cache.contains("n1"));
  // Ties the verified manifest back to the executor: its private key and the fields taken from the
  // manifest must recover the very data key that was sealed.
  EXPECT_EQ(SealedTaskKeyUnwrapper::unwrap(verified.taskKey, verified.taskKeyAADFields(), executor_), dek_);
}

// Each row changes the valid payload and names the first error expected. Shape and field errors
// come before time errors, so the time rows keep the other rules satisfied.
TEST_F(SealedExecutionManifestVerifierTest, PayloadRules) {
  using Edit = std::function<void(json::Json&)>;
  struct Row {
    const char* name;
    // Works on the JSON rather than on the struct, so a row can also express missing keys, extra
    // keys and values of the wrong type.
    Edit edit;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"sixteenth key", [](json::Json& p) { p["extra"] = 1; }, "invalidManifest"},
      {"no model_id key", [](json::Json& p) { p.erase("model_id"); }, "invalidManifest"},
      {"model id on a plain workload", [](json::Json& p) { p["model_id"] = "m"; }, "invalidManifest"},
      {"attempt 0", [](json::Json& p) { p["attempt"] = 0; }, "invalidManifest"},
      {"attempt 1000001", [](json::Json& p) { p["attempt"] = 1'000'001; }, "invalidManifest"},
      {"fractional attempt", [](json::Json& p) { p["attempt"] = 1.5; }, "invalidManifest"},
      {"expires equal issued", [](json::Json& p) { p["expires_at"] = p["issued_at"]; }, "invalidManifest"},
      {"older version", [](json::Json& p) { p["version"] = "tv-sealed-execution-v3"; }, "invalidManifest"},
      {"network", [](json::Json& p) { p["network_policy"] = "any"; }, "invalidManifest"},
      {"transport", [](json::Json& p) { p["required_transport"] = "carrier_pigeon"; }, "invalidManifest"},
      {"input as a string", [](json::Json& p) { p["input"] = "x"; }, "invalidManifest"},
      {"upper-case digest", [](json::Json& p) {
         // The digest keeps its value and changes only its letter case, which shows that the text
         // form itself is checked.
         std::string d = p["input"]["ciphertext_sha256"];
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         p["input"]["ciphertext_sha256"] = d;
       }, "invalidArtifact"},
      {"ciphertext 15 bytes", [](json::Json& p) { p["input"]["ciphertext_bytes"] = 15; }, "invalidArtifact"},
      {"padded artifact id", [](json::Json& p) { p["input"]["artifact_id_b64"] = std::string(p["input"]["artifact_id_b64"]) + "=="; }, "invalidArtifact"},
      {"output chunk above max", [](json::Json& p) {
         // The maximum is one byte below the chunk size, which breaks the rule that a chunk must
         // fit into the whole output.
         p["output"]["chunk_bytes"] = 4096;
         p["output"]["max_ciphertext_bytes"] = 4095;
       }, "invalidOutput"},
      {"output chunk too big", [](json::Json& p) { p["output"]["chunk_bytes"] = 16'777'217; }, "invalidOutput"},
      {"expired", [](json::Json& p) { p["expires_at"] = kNow; }, "expiredManifest"},
      {"from the future", [](json::Json& p) {
         // One millisecond past the 300,000 ms tolerance. The expiry is moved as well, so that it
         // stays later than the issue time and validation lets the payload reach this check.
         p["issued_at"] = kNow + 300'001;
         p["expires_at"] = kNow + 400'000;
       }, "manifestFromFuture"},
      {"future edge", [](json::Json& p) {
         // Exactly at the tolerance, which still passes because only a greater distance is
         // refused.
         p["issued_at"] = kNow + 300'000;
         p["expires_at"] = kNow + 400'000;
       }, "ok"},
      {"lifetime edge", [](json::Json& p) {
         // 1,000 ms before now plus 1,799,000 ms after it makes 1,800,000 ms, the longest lifetime
         // allowed.
         p["issued_at"] = kNow - 1'000;
         p["expires_at"] = kNow + 1'799'000;
       }, "ok"},
      {"lifetime too long", [](json::Json& p) {
         // The same span with one millisecond more, 1,800,001 ms, is the shortest lifetime
         // refused.
         p["issued_at"] = kNow - 1'000;
         p["expires_at"] = kNow + 1'799'001;
       }, "manifestLifetimeTooLong"},
      {"expired and too long", [](json::Json& p) {
         // The lifetime of 2,999,999 ms is over the limit too, so this row fixes the order of the
         // checks: expiry is reported first.
         p["issued_at"] = kNow - 3'000'000;
         p["expires_at"] = kNow - 1;
       }, "expiredManifest"},
  };
  for (const auto& row : rows) {
    // Each row edits its own copy, so rows stay independent and can be added or reordered freely.
    json::Json payload = manifest_.toJson();
    row.edit(payload);
    EXPECT_EQ(verifyPayload(payload), row.expected) << row.name;
  }
}

TEST_F(SealedExecutionManifestVerifierTest, ModelWorkloadsNeedAModel) {
  json::Json payload = manifest_.toJson();
  // Only the workload changes, leaving the model id null. This is the reverse of the row that adds
  // a model id to a plain workload.
  payload["workload_id"] = "mlx_llm";
  EXPECT_EQ(verifyPayload(payload), "invalidManifest") << "model_id null on a model workload";
}

TEST_F(SealedExecutionManifestVerifierTest, EnvelopeLevelFailures) {
  Envelope::NonceCache cache;
  // Valid JSON that is not an object; the next case is text that does not parse at all. Both must
  // give the same error, and neither reaches the signature check.
  EXPECT_EQ(outcome([&] { Verifier::verify(crypto::asBytes(std::string("[1]")), kNowTime, cache, resolver_); }),
            "malformedEnvelope");
  EXPECT_EQ(outcome([&] { Verifier::verify(crypto::asBytes(std::string("{")), kNowTime, cache, resolver_); }),
            "malformedEnvelope");
  // The signature is good and the domain is right, so only the type inside the envelope is at
  // fault.
  EXPECT_EQ(verifyPayload(manifest_.toJson(), "task-assign"), "wrongEnvelopeType");
  // Signed under another domain: the signature does not verify here.
  const std::string taskAssign = sealer_.signer().sign("sealed-execution", manifest_.toJson(),
                                                       testing::EnvelopeSigner::Domain::taskAssign, kNow, "x").dump();
  EXPECT_EQ(outcome([&] { Verifier::verify(crypto::asBytes(taskAssign), kNowTime, cache, resolver_); }),
            "envelope:" + std::to_string(static_cast<int>(Envelope::VerifyError::Case::signatureInvalid)));
}

// The nonce is recorded while the envelope is verified, before its type is compared. Moving the
// type check ahead of that step would break this test.
TEST_F(SealedExecutionManifestVerifierTest, WrongTypeStillConsumesTheNonce) {
  const std::string envelope = sealer_.signer().sign("other", manifest_.toJson(),
                                                     testing::EnvelopeSigner::Domain::sealedExecution, kNow, "n9").dump();
  Envelope::NonceCache cache;
  EXPECT_EQ(outcome([&] { Verifier::verify(crypto::asBytes(envelope), kNowTime, cache, resolver_); }), "wrongEnvelopeType");
  EXPECT_TRUE(cache.contains("n9"));
}

// Separate caches stand for two processes that share nothing but the ledger on disk. The second
// cache has never seen the nonce, so the refusal can come only from the ledger.
TEST_F(SealedExecutionManifestVerifierTest, LedgerRefusesAReplayWithAFreshCache) {
  testing::TempDir dir("ledger");
  SealedManifestReplayLedger ledger(dir / "state");
  const std::string envelope = sealer_.signer().sign("sealed-execution", manifest_.toJson(),
                                                     testing::EnvelopeSigner::Domain::sealedExecution, kNow, "once").dump();
  Envelope::NonceCache first, second;
  EXPECT_EQ(outcome([&] { Verifier::verify(crypto::asBytes(envelope), kNowTime, first, resolver_, &ledger); }), "ok");
  // Expects the same case number that a replay found by the cache would give, so callers need not
  // know which of the two caught it.
  EXPECT_EQ(outcome([&] { Verifier::verify(crypto::asBytes(envelope), kNowTime, second, resolver_, &ledger); }),
            "envelope:" + std::to_string(static_cast<int>(Envelope::VerifyError::Case::nonceReplay)));
}

}  // namespace sealed_execution_manifest_test
}  // namespace tolvane
