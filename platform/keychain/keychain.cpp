#include "platform/keychain/keychain.h"

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tolvane::keychain {

std::shared_ptr<Keychain> defaultKeychain() {
  static const std::shared_ptr<Keychain> chosen = []() -> std::shared_ptr<Keychain> {
    if (auto service = SecretServiceKeychain::connect()) return service;
    return std::make_shared<FileKeychain>(defaultFileStoreFolder());
  }();
  return chosen;
}

}  // namespace tolvane::keychain
