#include "app/Capability/router_intake.h"

#include <gtest/gtest.h>

#include "app/Security/quarantine.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane {
namespace router_intake_test {

using Kind = router_frames::MessageKind;
using testing::EnvelopeSigner;

class RouterIntakeTest : public ::testing::Test {
 protected:
  EnvelopeSigner signer{"router-test"};
  Envelope::NonceCache nonces;
  double now = 1'767'225'600'000.0;
  // Knows only the signer's key id; any other gets no key, which the intake reports as an unknown
  // kid.
  Envelope::KeyResolver keys = [this](const std::string& kid) -> std::optional<crypto::Ed25519PublicKey> {
    if (kid == signer.kid()) return signer.privateKey().publicKey();
    return std::nullopt;
  };

  // The signing time is a parameter so that a test can place a frame on either side of the skew
  // limit with a signature that still matches.
  json::Json assign(const std::string& nonce, double signedAt) {
    return signer.sign("assign", json::Json{{"id", "task-7"}}, EnvelopeSigner::Domain::taskAssign, signedAt, nonce);
  }
  RouterIntake::Outcome take(const json::Json& frame) {
    return RouterIntake::take(Kind::text, json::dump(frame), exec::wallTimeFromUnixMilliseconds(now), nonces, keys);
  }
};

TEST_F(RouterIntakeTest, AckAndIgnoredMessages) {
  EXPECT_TRUE(std::holds_alternative<RouterIntake::Ack>(RouterIntake::take(Kind::binary, R"({"type":"ack"})", exec::wallTimeFromUnixMilliseconds(now), nonces, keys)));
  // A lone 0xff byte is not valid UTF-8, while the "[]" below is valid JSON but not an object;
  // both end as Ignored, not Rejected.
  EXPECT_TRUE(std::holds_alternative<RouterIntake::Ignored>(RouterIntake::take(Kind::binary, "\xff", exec::wallTimeFromUnixMilliseconds(now), nonces, keys)));
  EXPECT_TRUE(std::holds_alternative<RouterIntake::Ignored>(RouterIntake::take(Kind::text, "[]", exec::wallTimeFromUnixMilliseconds(now), nonces, keys)));
}

TEST_F(RouterIntakeTest, VerifiedOnceThenReplayRefused) {
  auto frame = assign("n-1", now);
  auto first = take(frame);
  ASSERT_TRUE(std::holds_alternative<Envelope::Verified>(first));
  EXPECT_EQ(std::get<Envelope::Verified>(first).type, "assign");
  // The same bytes again: only the nonce recorded by the first call can cause this refusal.
  auto again = take(frame);
  ASSERT_TRUE(std::holds_alternative<RouterIntake::Rejected>(again));
  EXPECT_EQ(std::get<RouterIntake::Rejected>(again).code, QuarantineCode::envelope_replay);
}

// Each row breaks one thing in a valid frame. The skewed row signs a new frame instead of editing
// the old one, so its age, 1 ms past the 300,000 ms tolerance, is the only fault. Removing the
// whole "sig" counts as a bad signature, but removing just its nonce counts as malformed.
TEST_F(RouterIntakeTest, EveryTamperYieldsItsQuarantineCode) {
  struct Row {
    const char* name;
    std::function<void(json::Json&)> tamper;
    QuarantineCode code;
  } rows[] = {
      {"unknown kid", [](json::Json& f) { f["sig"]["kid"] = "stranger"; }, QuarantineCode::envelope_unknown_kid},
      {"skewed past", [&](json::Json& f) { f = assign("n-s", now - 300'001); }, QuarantineCode::envelope_skewed},
      {"bad alg", [](json::Json& f) { f["sig"]["alg"] = "RS256"; }, QuarantineCode::envelope_bad_alg},
      {"malformed", [](json::Json& f) { f["sig"].erase("nonce"); }, QuarantineCode::envelope_malformed},
      {"missing sig", [](json::Json& f) { f.erase("sig"); }, QuarantineCode::envelope_bad_sig},
      {"bad sig", [](json::Json& f) { f["payload"]["id"] = "task-8"; }, QuarantineCode::envelope_bad_sig},
  };
  int i = 0;
  for (const auto& row : rows) {
    auto frame = assign("n-" + std::to_string(i++), now);
    row.tamper(frame);
    auto outcome = take(frame);
    ASSERT_TRUE(std::holds_alternative<RouterIntake::Rejected>(outcome)) << row.name;
    const auto& rejected = std::get<RouterIntake::Rejected>(outcome);
    EXPECT_EQ(rejected.code, row.code) << row.name;
    EXPECT_FALSE(rejected.message.empty()) << row.name;
    // Every row leaves a string id in the payload, "task-8" included, so the rejection can still
    // name the task.
    EXPECT_TRUE(rejected.taskId.has_value()) << row.name;
  }
  // If a refused frame used up its nonce, a valid frame with that nonce would later be refused as
  // a replay.
  EXPECT_TRUE(nonces.seen.empty()) << "no failure records its nonce";
}

// Signed exactly 300,000 ms ahead of the receive time and still accepted; the skewed row above
// covers the first millisecond beyond the limit, on the past side.
TEST_F(RouterIntakeTest, SkewBoundaryIsInclusive) {
  EXPECT_TRUE(std::holds_alternative<Envelope::Verified>(take(assign("edge", now + 300'000))));
}

}  // namespace router_intake_test
}  // namespace tolvane
