#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/keychain/keychain.h"

namespace tolvane::keychain {

// Which keychain holds the user's items is decided once and written down, so
// that a later run never looks in the other store and finds nothing:
// - a recorded "secret-service" stays the Secret Service; when it cannot be
//   reached every call fails with notAvailable, and a locked one answers
//   interactionNotAllowed (reported in the log), never the file store;
// - a recorded "file" stays the file store even when a Secret Service appears;
// - with nothing recorded, a file store that already holds items is kept,
//   else the Secret Service is chosen when the bus offers one (locked or not),
//   else the file store; the choice is recorded before it is used.
// A Secret Service that can hold nothing of ours (`canHoldItems` false: it
// has no default collection to store into and holds no item of ours) is not taken, and
// a record naming it is changed to the file store: its owner would otherwise
// never get a session stored. This is said once in the log.
// An unreadable or unknown record fails closed (every call notAvailable).
struct BackendChoice {
  std::filesystem::path recordFile;       // holds "secret-service" or "file"
  std::filesystem::path fileStoreFolder;  // the folder of the file store
  // Null when no Secret Service is offered.
  std::function<std::unique_ptr<Keychain>()> connectSecretService;
  // Null: every Secret Service offered can hold the items.
  std::function<bool(Keychain&)> canHoldItems;
};

std::shared_ptr<Keychain> openRecordedKeychain(const BackendChoice& choice);

// "$XDG_DATA_HOME/tolvane/keychain-backend".
std::filesystem::path defaultBackendRecordFile();

}  // namespace tolvane::keychain
