#pragma once

#include <filesystem>
#include <mutex>

#include "platform/keychain/keychain.h"

namespace tolvane::keychain {

// The keychain of machines without a Secret Service: one file per item in a
// 0700 folder, each 0600 and AES-256-GCM encrypted under a random store key
// kept beside them (0600). The item's service and account are bound to its
// ciphertext, so an item file copied under another name does not open. It
// protects the secrets against other users only: the store key is readable by
// every process of the user (and by root); the first use in a process says so
// in the log.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path folder);

  Status copy(const ItemKey& key, crypto::Bytes* data) override;
  Status add(const ItemKey& key, crypto::ByteView data) override;
  Status update(const ItemKey& key, crypto::ByteView data) override;
  Status remove(const ItemKey& key) override;
  std::string_view backendName() const override { return "file"; }

  // The file that holds an item (named by a digest of service and account).
  std::filesystem::path itemFile(const ItemKey& key) const;

 private:
  Status write(const ItemKey& key, crypto::ByteView data, bool mustExist);
  Status storeKey(crypto::Bytes& key, bool create);

  std::filesystem::path folder_;
  std::mutex mutex_;
};

// "$XDG_DATA_HOME/tolvane/keychain" (XDG_DATA_HOME defaults to
// "$HOME/.local/share").
std::filesystem::path defaultFileStoreFolder();

}  // namespace tolvane::keychain
