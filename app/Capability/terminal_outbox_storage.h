#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/Capability/terminal_delivery_outbox.h"
#include "app/Networking/task_scratch.h"

namespace tolvane {

// The encrypted on-disk form of one account's terminal outbox on one device:
// AES-256-GCM (nonce || ciphertext || tag) under a keychain-held key, bound
// to the control plane, account and device through the associated data.
class TerminalOutboxStorage {
 public:
  static constexpr std::int64_t kMaximumFileBytes = 12'582'912;
  static constexpr char kStateFileName[] = "terminal-state";

  // `rootDirectory` is the folder that holds the storage directory; by
  // default the account root.
  TerminalOutboxStorage(const std::string& accountId, const std::string& deviceId,
                        const std::optional<std::filesystem::path>& rootDirectory, const std::string& controlPlane);

  TerminalDeliveryOutbox::Persistence persistence();
  std::optional<TerminalDeliveryOutbox::Bytes> load();
  void save(const TerminalDeliveryOutbox::Bytes& plaintext);
  void purge();

  const std::string& keyAccount() const { return keyAccount_; }
  const std::shared_ptr<TaskScratch::DirectoryLease>& directory() const { return directory_; }

  // SHA-256 over control plane, account and device, as lowercase hex.
  static std::string bindingHash(const std::string& controlPlane, const std::string& accountId,
                                 const std::string& deviceId);
  // $XDG_DATA_HOME/<bundle id>/terminal-delivery/<sha256(account id)>.
  static std::filesystem::path accountRoot(const std::string& accountId);
  // Removes the state files and keys of every storage of a signed-out account.
  static void purgeAccount(const std::string& accountId);
  // Stores a frame through one storage and reads it back through another,
  // checks the file never holds it in clear, then purges. Returns the exit
  // status and prints the verdict line.
  static int runSelfTest();

 private:
  std::shared_ptr<TaskScratch::DirectoryLease> directory_;
  std::string keyAccount_;
  std::string associatedData_;
};

}  // namespace tolvane
