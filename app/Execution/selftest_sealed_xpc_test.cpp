/*
 * Checks the sealed key self-test at three levels: verify alone with locally generated keys, run
 * with a connection that cannot be made, and run against the real service binary. The first level
 * varies one input at a time from a combination known to pass, so each refusal can be tied to one
 * cause. The last level also repeats a passing run with a different peer requirement, to show that
 * the requirement decides the outcome.
 */
#include "app/Execution/selftest_sealed_xpc.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crypto/p256.h"
#include "platform/exec/run_until_complete.h"
#include "platform/json/base64.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace selftest_sealed_xpc_test {

using ContractError = SealedExecutorKeyContractError;

// The span borrows the text, so the characters must outlive it. The callers pass string literals
// and the constant challenge, which last for the whole program.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SealedExecutorKeyRegistration registrationFor(const crypto::P256PublicKey& key) {
  SealedExecutorKeyRegistration registration;
  const auto point = key.x963();
  registration.publicKeyX963B64 = json::base64UrlEncode(std::span<const std::uint8_t>(point.data(), point.size()));
  return registration;
}

// Other exception types are not caught and fail the test through gtest. When nothing is thrown,
// the returned kind is one that no case in the table expects, so the comparison fails as well and
// prints the label.
ContractError::Kind failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ContractError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no contract error";
  return ContractError::Kind::keyUnavailable;
}

TEST(SealedXpcSelfTestTest, VerifiesOnlyTheRegisteredKeysSignatureOverTheChallenge) {
  const auto challenge = bytesOf(SealedXpcSelfTest::kChallenge);
  const auto key = crypto::P256PrivateKey::generate();
  const auto other = crypto::P256PrivateKey::generate();
  const auto registration = registrationFor(key.publicKey());
  ASSERT_EQ(registration.publicKeyX963B64.size(), 87u);
  const auto good = key.signDer(challenge);
  EXPECT_NO_THROW(SealedXpcSelfTest::verify(good, registration, challenge));

  const auto byOther = other.signDer(challenge);
  // This message is also 32 bytes long, so only its content differs from the challenge and the
  // refusal cannot come from a length check.
  const auto overOther = key.signDer(bytesOf("another 32-byte message, not it."));
  auto shortKey = registration;
  shortKey.publicKeyX963B64.pop_back();
  auto longKey = registration;
  longKey.publicKeyX963B64 += "A";
  auto notAPoint = registration;
  // 87 'A' characters have the right length and alphabet and decode to 65 zero bytes. The key is
  // refused because its first byte is 0x00 and not 0x04.
  notAPoint.publicKeyX963B64 = std::string(87, 'A');
  auto badCharacter = registration;
  // Replacing one character keeps the length at 87, so it is the alphabet check that refuses this
  // key.
  badCharacter.publicKeyX963B64[10] = '+';
  struct Case {
    const char* label;
    std::vector<std::uint8_t> signature;
    SealedExecutorKeyRegistration registration;
    ContractError::Kind kind;
  };
  // The key cases carry the good signature and the signature cases the good registration. The "not
  // DER" entry is 64 bytes of 0x01, whereas a DER signature opens with the sequence tag 0x30; it
  // must be reported like a wrong signature.
  const std::vector<Case> cases{
      {"signed by another key", byOther, registration, ContractError::Kind::invalidProofSignature},
      {"signed over other bytes", overOther, registration, ContractError::Kind::invalidProofSignature},
      {"not DER", std::vector<std::uint8_t>(64, 1), registration, ContractError::Kind::invalidProofSignature},
      {"86-character key", good, shortKey, ContractError::Kind::invalidRegistration},
      {"88-character key", good, longKey, ContractError::Kind::invalidRegistration},
      {"no curve point", good, notAPoint, ContractError::Kind::invalidRegistration},
      {"standard base64 character", good, badCharacter, ContractError::Kind::invalidRegistration},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { SealedXpcSelfTest::verify(c.signature, c.registration, challenge); }), c.kind) << c.label;
  }
}

TEST(SealedXpcSelfTestTest, NoReachableServiceFailsWithTheBrokersError) {
  // The connect function throws before there is a socket. The error is no contract error, so run
  // prints its what() text after the FAIL prefix and leaves the status at 1.
  const SealedExecutorKeyBroker broker([]() -> posix::UniqueFd { throw std::runtime_error("compute service not reachable"); },
                                       xpc::PeerRequirement::sameUser(), exec::systemClock());
  asio::io_context io;
  const auto result = exec::runToEnd(io, SealedXpcSelfTest::run(broker));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_EQ(result.stderrText, "selftest-sealed-xpc: FAIL: compute service not reachable\n");
}

// The real compute service, started through the activator as the app does.
TEST(SealedXpcSelfTestTest, PassesAgainstTheRealComputeService) {
  // Declared first so that it is destroyed last, after the brokers and the activator that use the
  // folder.
  testing::TempDir dir{"sealed-xpc-self-test"};
  // The service keeps its private scratch under $TMPDIR; the test's folder is
  // storage the policy accepts.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // The socket lies in the test's own folder, which keeps this run apart from a service already
  // listening at the usual path.
  auto activator = std::make_shared<xpc::ServiceActivator>(dir.path() / "cs.sock", COMPUTE_SERVICE_PATH);
  const SealedExecutorKeyBroker broker([activator] { return activator->connect(); },
                                       xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH), exec::systemClock());
  asio::io_context io;
  const auto result = exec::runToEnd(io, SealedXpcSelfTest::run(broker));
  EXPECT_EQ(result.stderrText, "");
  EXPECT_EQ(result.stdoutText, "selftest-sealed-xpc: PASS (signed host authenticated no-network XPC recipient key)\n");
  EXPECT_EQ(result.exitStatus, 0);

  // A service that is not the installed one is refused before it is believed.
  const SealedExecutorKeyBroker impostor([activator] { return activator->connect(); },
                                         xpc::PeerRequirement::sameUser("/bin/sh"), exec::systemClock());
  // The activator is the one that just led to a PASS, so the expected executable is the only thing
  // that has changed.
  const auto refused = exec::runToEnd(io, SealedXpcSelfTest::run(impostor));
  EXPECT_EQ(refused.exitStatus, 1);
  // Only the prefix is compared, because the rest of the line is whatever text the refusal
  // carries.
  EXPECT_TRUE(refused.stderrText.starts_with("selftest-sealed-xpc: FAIL: ")) << refused.stderrText;
}

}  // namespace selftest_sealed_xpc_test
}  // namespace tolvane
