#pragma once

#include <memory>

#include "platform/keychain/keychain.h"

namespace tolvane::keychain {

// The keychain on the freedesktop Secret Service (GNOME Keyring, KWallet...)
// through libsecret. Items are binary secrets in the default collection with
// the attributes "service" and "account".
class SecretServiceKeychain final : public Keychain {
 public:
  // Null when no session bus is reachable or it offers no Secret Service
  // (neither running nor activatable).
  static std::unique_ptr<SecretServiceKeychain> connect();

  Status copy(const ItemKey& key, crypto::Bytes* data) override;
  Status add(const ItemKey& key, crypto::ByteView data) override;
  Status update(const ItemKey& key, crypto::ByteView data) override;
  Status remove(const ItemKey& key) override;
  std::string_view backendName() const override { return "secret-service"; }

  // Whether the session has a default collection to store into. A keyring
  // the bus started in a session that never made one (a window manager
  // without a keyring prompt, an auto-login) has none, and storing fails.
  // A locked one still counts: unlocking it is the owner's to do.
  bool hasDefaultCollection();
  // Whether the service holds any item of ours.
  bool holdsItems();
  // The store's choice (BackendChoice::canHoldItems): a default collection
  // to store into, or items of ours to read.
  static bool canHoldItems(Keychain& service);

 private:
  SecretServiceKeychain() = default;
  Status store(const ItemKey& key, crypto::ByteView data);
};

}  // namespace tolvane::keychain
