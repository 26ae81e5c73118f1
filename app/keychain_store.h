#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/keychain/keychain.h"

namespace tolvane {

// A keychain call that failed; the code is the keychain status.
class KeychainStatusError : public std::runtime_error {
 public:
  explicit KeychainStatusError(keychain::Status status);
  keychain::Status code() const { return status_; }
  static constexpr char kDomain[] = "NSOSStatusErrorDomain";

 private:
  keychain::Status status_;
};

// The app's keychain items: generic passwords whose service is the app's bundle
// identifier. Stateless; callable from any thread.
struct KeychainStore {
  static std::optional<crypto::Bytes> loadChecked(const std::string& account);
  // Writes, then reads back; fails (-36) unless the same bytes come back.
  static void saveChecked(crypto::ByteView data, const std::string& account);
  // A missing item counts as deleted.
  static void deleteChecked(const std::string& account);
  static void save(crypto::ByteView data, const std::string& account);
  static void remove(const std::string& account);

  // The keychain behind the store: the user's keychain unless a test set one.
  static std::shared_ptr<keychain::Keychain> backend();
#ifdef TOLVANE_TESTING
  static void setBackendForTesting(std::shared_ptr<keychain::Keychain> keychain);
#endif
};

}  // namespace tolvane
