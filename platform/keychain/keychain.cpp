/*
 * Picks the keychain that the whole process shares and words for the user where it keeps secrets,
 * going by the backend's name.
 */
#include "platform/keychain/keychain.h"

#include <string>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/recorded_backend.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tolvane::keychain {

std::shared_ptr<Keychain> defaultKeychain() {
  // The first call opens the store and later calls return the same object; concurrent first calls
  // wait for it. If opening throws, the next call tries again.
  static const std::shared_ptr<Keychain> chosen = openRecordedKeychain(
      {defaultBackendRecordFile(), defaultFileStoreFolder(),
       []() -> std::unique_ptr<Keychain> { return SecretServiceKeychain::connect(); },
       SecretServiceKeychain::canHoldItems});
  return chosen;
}

std::string describeStore(const Keychain& keychain) {
  if (keychain.backendName() == "secret-service") {
    return "Your session and keys are kept by the desktop's Secret Service (the login keyring).";
  }
  if (keychain.backendName() == "file") {
    return "Your session and keys are kept in an encrypted file in " + defaultFileStoreFolder().string() +
           ", readable only by your account; it protects them from other users of this computer, not from "
           "programs you run.";
  }
  // Reached for a backend name other than the two above.
  return "Your session and keys cannot be stored: the keychain Tolvane recorded cannot be reached (see the log).";
}

}  // namespace tolvane::keychain
