#include "platform/keychain/secret_service_keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/keychain/keychain_contract.h"

namespace tolvane::keychain {
namespace {

TEST(SecretServiceKeychainTest, FulfilsTheKeychainContract) {
  auto keychain = SecretServiceKeychain::connect();
  if (!keychain) GTEST_SKIP() << "no session bus offering the Secret Service (org.freedesktop.secrets)";
  // A service name of this run only, so a real keyring is never touched.
  testing::checkKeychainContract(*keychain, "org.tolvane.test." + std::to_string(::getpid()));
}

}  // namespace
}  // namespace tolvane::keychain
