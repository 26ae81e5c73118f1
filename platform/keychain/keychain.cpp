#include "platform/keychain/keychain.h"

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/recorded_backend.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tolvane::keychain {

std::shared_ptr<Keychain> defaultKeychain() {
  static const std::shared_ptr<Keychain> chosen = openRecordedKeychain(
      {defaultBackendRecordFile(), defaultFileStoreFolder(), []() -> std::unique_ptr<Keychain> {
         return SecretServiceKeychain::connect();
       }});
  return chosen;
}

}  // namespace tolvane::keychain
