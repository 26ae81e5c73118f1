#include "app/keychain_store.h"

#include <mutex>

#include "app/bundle_identity.h"

namespace tolvane {
namespace {

std::mutex& backendMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<keychain::Keychain>& backendOverride() {
  static std::shared_ptr<keychain::Keychain> keychain;
  return keychain;
}

keychain::ItemKey itemKey(const std::string& account) { return {kAppBundleIdentifier, account}; }

}  // namespace

KeychainStatusError::KeychainStatusError(keychain::Status status)
    : std::runtime_error("The keychain call failed with status " + std::to_string(status) + "."), status_(status) {}

std::shared_ptr<keychain::Keychain> KeychainStore::backend() {
  {
    std::lock_guard lock(backendMutex());
    if (backendOverride()) return backendOverride();
  }
  return keychain::defaultKeychain();
}

#ifdef TOLVANE_TESTING
void KeychainStore::setBackendForTesting(std::shared_ptr<keychain::Keychain> keychain) {
  std::lock_guard lock(backendMutex());
  backendOverride() = std::move(keychain);
}
#endif

std::optional<crypto::Bytes> KeychainStore::loadChecked(const std::string& account) {
  crypto::Bytes data;
  const keychain::Status status = backend()->copy(itemKey(account), &data);
  if (status == keychain::status::itemNotFound) return std::nullopt;
  if (status != keychain::status::success) throw KeychainStatusError(status);
  return data;
}

void KeychainStore::save(crypto::ByteView data, const std::string& account) {
  auto keychain = backend();
  if (keychain->copy(itemKey(account), nullptr) == keychain::status::success) {
    keychain->update(itemKey(account), data);
  } else {
    keychain->add(itemKey(account), data);
  }
}

void KeychainStore::saveChecked(crypto::ByteView data, const std::string& account) {
  save(data, account);
  const auto readBack = loadChecked(account);
  if (!readBack || !std::equal(readBack->begin(), readBack->end(), data.begin(), data.end())) {
    throw KeychainStatusError(keychain::status::ioError);
  }
}

void KeychainStore::deleteChecked(const std::string& account) {
  const keychain::Status status = backend()->remove(itemKey(account));
  if (status != keychain::status::success && status != keychain::status::itemNotFound) {
    throw KeychainStatusError(status);
  }
}

void KeychainStore::remove(const std::string& account) { backend()->remove(itemKey(account)); }

}  // namespace tolvane
