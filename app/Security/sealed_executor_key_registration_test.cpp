/*
 * Starts from a registration that passes, spoils one member at a time and expects validate() to
 * throw for each. It then checks that a JSON round trip gives back an equal record and that the
 * keys come out in a fixed order.
 */
#include "app/Security/sealed_executor_key_registration.h"

#include <gtest/gtest.h>

#include "platform/crypto/p256.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace sealed_executor_key_registration_test {

// Generates a new key on each call, so two results differ in publicKeyX963B64. Keep one in a
// variable when comparing.
SealedExecutorKeyRegistration valid() {
  return {"xpc_compute_service_p256_v1", "p256-ecdh-hkdf-sha256-v1",
          json::base64UrlEncode(crypto::P256PrivateKey::generate().publicKey().x963()),
          "io.tolvane.provider.compute-service"};
}

TEST(SealedExecutorKeyRegistrationTest, ValidateRows) {
  EXPECT_NO_THROW(valid().validate());
  using Edit = std::function<void(SealedExecutorKeyRegistration&)>;
  const std::vector<Edit> edits = {
      [](auto& r) { r.executorProfileID = "other"; },
      [](auto& r) { r.algorithm = "p256-ecdh-hkdf-sha256-v2"; },
      [](auto& r) { r.serviceBundleID = "io.tolvane.provider"; },
      [](auto& r) { r.publicKeyX963B64 += "A"; },
      [](auto& r) { r.publicKeyX963B64[0] = '+'; },
      [](auto& r) { r.publicKeyX963B64 += "="; },
      [](auto& r) {  // non-zero bits after the last byte
        static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        char& last = r.publicKeyX963B64.back();
        // 65 bytes are 520 bits in 87 characters, which leaves two spare bits that are zero in
        // canonical text. Setting the lowest one, for example "A" to "B", keeps the same bytes but
        // makes the text non-canonical.
        last = kAlphabet[kAlphabet.find(last) | 1];
      },
      [](auto& r) { r.publicKeyX963B64 = json::base64UrlEncode(crypto::Bytes(65, 0x02)); },
  };
  for (const auto& edit : edits) {
    auto registration = valid();
    edit(registration);
    EXPECT_THROW(registration.validate(), SealedExecutorKeyContractError);
  }
  const auto r = valid();
  EXPECT_EQ(SealedExecutorKeyRegistration::fromJson(r.toJson()), r);
  // rfind with position 0 can only match at the start, so this is a prefix test on the key order.
  EXPECT_EQ(r.toJson().dump().rfind("{\"executor_profile_id\":\"xpc_compute_service_p256_v1\",\"algorithm\":", 0), 0u);
}

}  // namespace sealed_executor_key_registration_test
}  // namespace tolvane
