/*
 * Reads, writes and deletes the app's secrets in a keychain and maps the returned statuses to what
 * callers handle. Every keychain access resolves its target through backend(), and every item is
 * addressed by itemKey(), so the account name alone tells items apart. The checked methods throw
 * KeychainStatusError, save() hands the status back, and the session methods sit on top of
 * loadChecked() and save(), turning failures into an empty result or false. The store itself holds
 * nothing but the pointer to its keychain.
 */
#include "app/keychain_store.h"

#include "app/activity_log.h"
#include "app/bundle_identity.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

keychain::ItemKey itemKey(const std::string& account) { return {kAppBundleIdentifier, account}; }

const log::Logger& keychainLog() {
  static const log::Logger logger(kAppBundleIdentifier, "keychain");
  return logger;
}

}  // namespace

KeychainStatusError::KeychainStatusError(keychain::Status status)
    : DomainError(kDomain, status, "The keychain call failed with status " + std::to_string(status) + ".") {}

KeychainStore::KeychainStore(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

// Resolving null per call means a default-constructed store doesn't touch the user's keychain
// until a method needs it.
std::shared_ptr<keychain::Keychain> KeychainStore::backend() const {
  return keychain_ ? keychain_ : keychain::defaultKeychain();
}

std::string KeychainStore::describeStore() const { return keychain::describeStore(*backend()); }

std::optional<crypto::Bytes> KeychainStore::loadChecked(const std::string& account) const {
  crypto::Bytes data;
  const keychain::Status status = backend()->copy(itemKey(account), &data);
  // Tested ahead of the general failure check, so a missing item becomes an empty optional and not
  // an exception.
  if (status == keychain::status::itemNotFound) return std::nullopt;
  if (status != keychain::status::success) throw KeychainStatusError(status);
  return data;
}

keychain::Status KeychainStore::save(crypto::ByteView data, const std::string& account) const {
  auto keychain = backend();
  // Only the status is wanted here, so no buffer is passed. Whatever is not success leads to
  // add(), whose status then reaches the caller.
  if (keychain->copy(itemKey(account), nullptr) == keychain::status::success) {
    return keychain->update(itemKey(account), data);
  }
  return keychain->add(itemKey(account), data);
}

void KeychainStore::saveChecked(crypto::ByteView data, const std::string& account) const {
  // The read-back below decides; the write's own status adds nothing to it.
  (void)save(data, account);
  const auto readBack = loadChecked(account);
  // The four-iterator form compares lengths too: "ab" read back for "abc" counts as a failure.
  if (!readBack || !std::equal(readBack->begin(), readBack->end(), data.begin(), data.end())) {
    throw KeychainStatusError(keychain::status::ioError);
  }
}

void KeychainStore::deleteChecked(const std::string& account) const {
  const keychain::Status status = backend()->remove(itemKey(account));
  if (status != keychain::status::success && status != keychain::status::itemNotFound) {
    throw KeychainStatusError(status);
  }
}

void KeychainStore::remove(const std::string& account) const { backend()->remove(itemKey(account)); }

std::optional<UserSession> KeychainStore::loadSession() const {
  try {
    const auto data = loadChecked(std::string(UserSession::kKeychainAccount));
    if (!data) return std::nullopt;
    return UserSession::restore(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  } catch (const std::exception&) {
    // A keychain failure thrown by loadChecked() ends here as well, so callers can't tell it from
    // being signed out.
    return std::nullopt;
  }
}

bool KeychainStore::saveSession(const UserSession& session, ActivityLog& activity) const {
  const std::string encoded = json::dump(session.toJson());
  // save() does not read back, so true below means the backend reported success, not that the
  // bytes were compared.
  const keychain::Status status = save(crypto::toBytes(encoded), std::string(UserSession::kKeychainAccount));
  if (status == keychain::status::success) return true;
  keychainLog().error("saving the session failed with status {}", status);
  activity.log(ActivityLog::Kind::info, "Couldn't save your sign-in to the keychain (status " + std::to_string(status) +
                                            "). You will need to sign in again after Tolvane restarts.");
  return false;
}

void KeychainStore::migrateACLIfNeeded(defaults::Defaults& defaults) {
  if (defaults.boolValue(kMigratedFlagKey)) return;
  keychainLog().notice("keychain items have no access list to migrate on this system; marking the migration done");
  defaults.set(kMigratedFlagKey, true);
}

}  // namespace tolvane
