/*
 * Checks that a task key sealed for one executor opens only with that executor's private key and
 * the same six binding fields, and that envelopes are decoded strictly. Each test gets a fixture
 * with a fresh executor key, a sealer built on its public half and a random 32-byte key. Malformed
 * values are fed to the decoder and the field encoder directly, while mismatches go through a full
 * seal and unwrap. Failures are compared by error kind, so a refusal for the wrong reason also
 * fails the test.
 */
#include "app/Execution/sealed_task_key.h"

#include <gtest/gtest.h>

#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace sealed_task_key_test {

using ContractKind = SealedTaskKeyEnvelopeContractError::Kind;
using UnwrapKind = SealedTaskKeyUnwrapperError::Kind;

// Gives the kind of contract error the action raised, or nullopt when it finished. An exception of
// an unrelated type passes through and fails the test.
std::optional<ContractKind> contractFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const SealedTaskKeyEnvelopeContractError& error) {
    return error.kind();
  }
  return std::nullopt;
}

std::optional<UnwrapKind> unwrapFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const SealedTaskKeyUnwrapperError& error) {
    return error.kind();
  }
  return std::nullopt;
}

class SealedTaskKeyTest : public ::testing::Test {
 protected:
  // Must stay above sealer_: members are initialised in declaration order, and the sealer takes
  // this key's public half.
  crypto::P256PrivateKey executor_ = crypto::P256PrivateKey::generate();
  testing::TestSealer sealer_{executor_.publicKey()};
  crypto::Bytes dek_ = crypto::randomBytes(32);
  SealedTaskKeyAADFields aad_{"task-1", 3, "cpu_bench", "marketplace-execution-policy-v25",
                              "xpc_compute_service_p256_v1", "executor-key-1"};
};

TEST_F(SealedTaskKeyTest, DecodeBase64URLIsStrict) {
  struct Row {
    std::string text;
    std::size_t bytes;
    bool ok;
  };
  // 16 bytes are 128 bits, but 22 characters carry 132, so the last character has four bits to
  // spare. A final "B" sets one of them and is refused, which leaves one spelling for each value.
  const Row rows[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", 16, true},  {"AAAAAAAAAAAAAAAAAAAAAA==", 16, false},
      {"AAAAAAAAAAAAAAAAAAAAAB", 16, false},  // non-zero unused bits
      {"+AAAAAAAAAAAAAAAAAAAAA", 16, false}, {"/AAAAAAAAAAAAAAAAAAAAA", 16, false},
      {"AAAAAAAAAAAAAAAAAAAAAA", 15, false},  {"", 0, false},
      {"A", 1, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(!contractFailure([&] { SealedTaskKeyEnvelope::decodeBase64URL(row.text, row.bytes); }), row.ok)
        << row.text;
  }
}

TEST_F(SealedTaskKeyTest, AADIsTheLabelAndSixFields) {
  const auto aad = aad_.additionalAuthenticatedData();
  EXPECT_EQ(std::string(aad.begin(), aad.end()),
            "tolvane-sealed-task-key-1|task-1|3|cpu_bench|marketplace-execution-policy-v25|"
            "xpc_compute_service_p256_v1|executor-key-1");
  SealedTaskKeyAADFields big = aad_;
  big.attempt = 1'000'000;
  const auto text = big.additionalAuthenticatedData();
  EXPECT_NE(std::string(text.begin(), text.end()).find("|1000000|"), std::string::npos);
  // A "|" inside a field is refused because it is also the separator: two different sets of fields
  // could otherwise join to the same bytes.
  for (auto edit : std::vector<std::function<void(SealedTaskKeyAADFields&)>>{
           [](auto& f) { f.attempt = 0; }, [](auto& f) { f.attempt = 1'000'001; },
           [](auto& f) { f.taskID = std::string(161, 'a'); }, [](auto& f) { f.taskID = "a|b"; },
           [](auto& f) { f.recipientKeyID = ""; }}) {
    SealedTaskKeyAADFields fields = aad_;
    edit(fields);
    EXPECT_EQ(contractFailure([&] { fields.additionalAuthenticatedData(); }), ContractKind::invalidAAD);
  }
}

TEST_F(SealedTaskKeyTest, UnwrapsWhatTheCoordinatorSealed) {
  const auto envelope = sealer_.sealTaskKey(dek_, aad_);
  EXPECT_EQ(SealedTaskKeyUnwrapper::unwrap(envelope, aad_, executor_), dek_);
  const auto decoded = SealedTaskKeyEnvelope::fromJson(envelope.toJson());
  EXPECT_EQ(decoded, envelope);
}

TEST_F(SealedTaskKeyTest, BindingFieldsMustMatch) {
  const auto envelope = sealer_.sealTaskKey(dek_, aad_);
  // The edited values are still well formed, so the refusal comes from the mismatch with the
  // sealed envelope.
  for (auto edit : std::vector<std::function<void(SealedTaskKeyAADFields&)>>{
           [](auto& f) { f.attempt = 4; }, [](auto& f) { f.workloadID = "nl_ner"; },
           [](auto& f) { f.executionPolicyVersion = "marketplace-execution-policy-v24"; }}) {
    SealedTaskKeyAADFields fields = aad_;
    edit(fields);
    EXPECT_EQ(unwrapFailure([&] { SealedTaskKeyUnwrapper::unwrap(envelope, fields, executor_); }),
              UnwrapKind::invalidEnvelope);
  }
  SealedTaskKeyAADFields otherRecipient = aad_;
  // Differs from the sealed id just in the case of its first letter, so the comparison must be
  // exact.
  otherRecipient.recipientKeyID = "Executor-key-1";
  EXPECT_EQ(unwrapFailure([&] { SealedTaskKeyUnwrapper::unwrap(envelope, otherRecipient, executor_); }),
            UnwrapKind::invalidEnvelope);
  EXPECT_EQ(unwrapFailure([&] {
              SealedTaskKeyUnwrapper::unwrap(envelope, aad_, crypto::P256PrivateKey::generate());
            }),
            UnwrapKind::invalidEnvelope);
}

TEST_F(SealedTaskKeyTest, DecodingChecksShapeThenValidity) {
  const json::Json good = sealer_.sealTaskKey(dek_, aad_).toJson();
  json::Json extra = good;
  extra["seventh"] = "x";
  json::Json missing = good;
  missing.erase("iv_b64");
  EXPECT_EQ(contractFailure([&] { SealedTaskKeyEnvelope::fromJson(extra); }), ContractKind::invalidShape);
  EXPECT_EQ(contractFailure([&] { SealedTaskKeyEnvelope::fromJson(missing); }), ContractKind::invalidShape);

  // 33 bytes starting with 0x02 is the compressed point form. The second key has the uncompressed
  // length and 0x04 prefix, so its coordinates are what must be refused.
  const crypto::Bytes compressed(33, 0x02);
  crypto::Bytes offCurve(65, 0x01);
  offCurve[0] = 0x04;
  // Each edit replaces one value and keeps the key set whole, so the shape check passes and the
  // value check has to refuse it. For example, 32 ciphertext bytes cannot hold a 32-byte key and
  // its GCM tag.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"ephemeral_public_key_x963_b64", json::base64UrlEncode(compressed)},
      {"ephemeral_public_key_x963_b64", json::base64UrlEncode(offCurve)},
      {"hkdf_salt_b64", json::base64UrlEncode(crypto::Bytes(31, 1))},
      {"iv_b64", json::base64UrlEncode(crypto::Bytes(16, 1))},
      {"ciphertext_b64", json::base64UrlEncode(crypto::Bytes(32, 1))},
      {"algorithm", "p256-ecdh-hkdf-sha256-aes-256-gcm-v2"},
      {"recipient_key_id", "bad id"},
  };
  for (const auto& [key, value] : edits) {
    json::Json edited = good;
    edited[key] = value;
    EXPECT_EQ(contractFailure([&] { SealedTaskKeyEnvelope::fromJson(edited); }), ContractKind::invalidEnvelope) << key;
  }
}

}  // namespace sealed_task_key_test
}  // namespace tolvane
