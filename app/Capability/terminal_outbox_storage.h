#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/Capability/terminal_delivery_outbox.h"
#include "app/Networking/task_scratch.h"
#include "app/keychain_store.h"
#include "platform/exec/clock.h"

namespace tolvane {

// The encrypted on-disk form of one account's terminal outbox on one device:
// AES-256-GCM (nonce || ciphertext || tag) under a keychain-held key, bound
// to the control plane, account and device through the associated data.
class TerminalOutboxStorage {
 public:
  static constexpr std::int64_t kMaximumFileBytes = 12'582'912;
  static constexpr char kStateFileName[] = "terminal-state";
  // The assignments admitted and not yet ended (AdmittedAssignments), under
  // the same key and binding.
  static constexpr char kAdmittedFileName[] = "admitted-assignments";

  // `rootDirectory` is the folder that holds the storage directory; by
  // default the account root. `keychain` holds the file's key; `clock` dates
  // the files moved aside.
  TerminalOutboxStorage(const std::string& accountId, const std::string& deviceId,
                        const std::optional<std::filesystem::path>& rootDirectory, const std::string& controlPlane,
                        KeychainStore keychain, std::shared_ptr<exec::Clock> clock);

  TerminalDeliveryOutbox::Persistence persistence();
  // The stored list, or nothing when no file is stored. A file that cannot be
  // read back (no key or a key of the wrong length, failed authentication, over
  // the cap) is moved aside as "terminal-state-unreadable-<UTC time>", reported
  // once, and the load answers nothing; a key of the wrong length is removed
  // so the next save makes a new one. Keychain and file-system failures throw.
  std::optional<TerminalDeliveryOutbox::Bytes> load();
  void save(const TerminalDeliveryOutbox::Bytes& plaintext);
  void purge();  // the state file, the admitted list and the key

  // Another file of this storage, sealed like the state file. loadSealed
  // answers nothing when there is no file and throws when it cannot be opened.
  void saveSealed(const std::string& name, const TerminalDeliveryOutbox::Bytes& plaintext);
  std::optional<TerminalDeliveryOutbox::Bytes> loadSealed(const std::string& name);
  void removeSealed(const std::string& name);

  // Set-aside files that the current key opens (the keychain that wrote them
  // is back): their entries still within their lifetime are merged into
  // `outbox`, and a file all of whose live entries are held is removed. Files
  // under another key stay for the day that keychain returns. Never throws.
  void recoverSetAsideFiles(TerminalDeliveryOutbox& outbox, exec::WallTime now);

  // Moves the state file aside as above; `reason` goes to the log.
  void setStateFileAside(const std::string& reason);
  // The name of the last file moved aside by this storage, if any.
  const std::optional<std::string>& setAsideFileName() const { return setAside_; }

  const std::string& keyAccount() const { return keyAccount_; }
  const std::shared_ptr<TaskScratch::DirectoryLease>& directory() const { return directory_; }

  // SHA-256 over control plane, account and device, as lowercase hex.
  static std::string bindingHash(const std::string& controlPlane, const std::string& accountId,
                                 const std::string& deviceId);
  // $XDG_DATA_HOME/<bundle id>/terminal-delivery/<sha256(account id)>.
  static std::filesystem::path accountRoot(const std::string& accountId);
  // The outbox the coordinator link keeps: opening it never fails. A stored
  // list that is unreadable or breaks the outbox's limits is moved aside and
  // the outbox starts empty on the storage. When the storage itself cannot be
  // used (it cannot be created, the keychain fails), the outbox lives in memory
  // only, the file stays untouched for the next start, and `problem` says why.
  struct LinkOutbox {
    std::unique_ptr<TerminalOutboxStorage> storage;  // null when in memory only
    TerminalDeliveryOutbox outbox;
    std::optional<std::string> problem;
  };
  static LinkOutbox openForLink(const std::string& accountId, const std::string& deviceId,
                                const std::optional<std::filesystem::path>& rootDirectory,
                                const std::string& controlPlane, const KeychainStore& keychain,
                                const std::shared_ptr<exec::Clock>& clock);

  // Removes the state files (and files moved aside) and keys of every storage
  // of a signed-out account.
  static void purgeAccount(const std::string& accountId, const KeychainStore& keychain);
  // Stores a frame through one storage and reads it back through another,
  // checks the file never holds it in clear, then purges. Returns the exit
  // status and prints the verdict line. The app runs it on the user's keychain;
  // the stored entry is dated by `clock`.
  static int runSelfTest(const KeychainStore& keychain, std::shared_ptr<exec::Clock> clock);

 private:
  KeychainStore keychain_;
  std::shared_ptr<exec::Clock> clock_;
  std::shared_ptr<TaskScratch::DirectoryLease> directory_;
  std::string keyAccount_;
  std::string associatedData_;
  std::optional<std::string> setAside_;
};

}  // namespace tolvane
