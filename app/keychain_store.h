#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/session_records.h"
#include "platform/crypto/bytes.h"
#include "platform/defaults/defaults.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/keychain/keychain.h"

namespace tolvane {

class ActivityLog;

// A keychain call that failed; the code is the keychain status.
class KeychainStatusError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kOSStatus;
  explicit KeychainStatusError(keychain::Status status);
};

// The app's keychain items: generic passwords whose service is the app's bundle
// identifier, in the keychain given at construction. A cheap value to copy;
// callable from any thread.
class KeychainStore {
 public:
  // The user's keychain, opened on first use.
  KeychainStore() = default;
  // `keychain` null: the user's keychain.
  explicit KeychainStore(std::shared_ptr<keychain::Keychain> keychain);

  std::optional<crypto::Bytes> loadChecked(const std::string& account) const;
  // Writes, then reads back; fails (-36) unless the same bytes come back.
  void saveChecked(crypto::ByteView data, const std::string& account) const;
  // A missing item counts as deleted.
  void deleteChecked(const std::string& account) const;
  // Writes without reading back. Returns the status of the write so that no
  // failure goes unnoticed; callers that can live with a lost write may drop it.
  keychain::Status save(crypto::ByteView data, const std::string& account) const;
  void remove(const std::string& account) const;
  // Where the secrets are kept, as the owner reads it (the settings' trust card).
  std::string describeStore() const;

  // The signed-in session; none when it is missing, unreadable or not a
  // session record (the item is left as it is).
  std::optional<UserSession> loadSession() const;
  // Stores the session. A failed write is logged (without the secret), added
  // to `activity` and answered with false: the owner stays signed in for this
  // run but will have to sign in again after a restart.
  bool saveSession(const UserSession& session, ActivityLog& activity) const;

  // User-defaults flag set once the session item's access list was migrated.
  static constexpr std::string_view kMigratedFlagKey = "keychain_acl_v2_migrated";
  // Items on Linux carry no access list: the Secret Service and the file store
  // give every item the same protection, so nothing is rewritten. The flag is
  // still set once, so a reset clears it as on other systems.
  static void migrateACLIfNeeded(defaults::Defaults& defaults);

  // The keychain behind the store.
  std::shared_ptr<keychain::Keychain> backend() const;

 private:
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace tolvane
