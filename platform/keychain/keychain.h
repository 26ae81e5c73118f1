#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"

namespace tolvane::keychain {

// Result of a keychain call; callers report it as the code of their errors.
using Status = std::int32_t;

namespace status {
inline constexpr Status success = 0;
inline constexpr Status ioError = -36;                  // the store could not be read or written
inline constexpr Status notAvailable = -25291;          // no keychain can be reached
inline constexpr Status duplicateItem = -25299;         // add of an item that exists
inline constexpr Status itemNotFound = -25300;          // no such item
inline constexpr Status interactionNotAllowed = -25308; // the keychain is locked
inline constexpr Status decodeFailed = -26275;          // a stored item or key is damaged
}  // namespace status

// A generic-password item: named by service and account.
struct ItemKey {
  std::string service;
  std::string account;
};

// The system keychain: small secrets of the user, kept out of the reach of
// other users. Implementations are safe to call from any thread and never log
// a secret.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // Reads the item's data into `data` (when not null): itemNotFound when the
  // item does not exist, another non-zero status on failure.
  virtual Status copy(const ItemKey& key, crypto::Bytes* data) = 0;
  // Creates the item; duplicateItem when it exists.
  virtual Status add(const ItemKey& key, crypto::ByteView data) = 0;
  // Replaces the data of an existing item; itemNotFound when there is none.
  virtual Status update(const ItemKey& key, crypto::ByteView data) = 0;
  // Deletes the item; itemNotFound when there is none.
  virtual Status remove(const ItemKey& key) = 0;

  // "secret-service" or "file".
  virtual std::string_view backendName() const = 0;
};

// The user's keychain: the store recorded as holding the user's items (see
// openRecordedKeychain); on first use the Secret Service when the session bus
// offers one, otherwise the encrypted file store in `defaultFileStoreFolder()`.
std::shared_ptr<Keychain> defaultKeychain();

// Where `keychain` keeps the owner's secrets, as the owner reads it.
std::string describeStore(const Keychain& keychain);

}  // namespace tolvane::keychain
