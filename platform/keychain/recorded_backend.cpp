/*
 * Picks the one keychain a run will use from a small text record, and writes that record on the
 * first run. openRecordedKeychain reads the record first: a known name settles the choice, and
 * only without a record does it look at the file store's folder and then at the Secret Service. A
 * new or changed record is written before the store is handed out, so items cannot land in a store
 * that a later run would not open. When the record cannot be read or written, the caller gets a
 * keychain that refuses every call, not a null pointer.
 */
#include "platform/keychain/recorded_backend.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/atomic_write.h"
#include "platform/files/xdg_folders.h"
#include "platform/keychain/file_keychain.h"
#include "platform/log/logger.h"

namespace tolvane::keychain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretService = "secret-service";
constexpr std::string_view kFile = "file";

const log::Logger& logger() {
  static const log::Logger instance("tolvane.platform", "keychain");
  return instance;
}

// Stands for a recorded store that cannot be used now: every call fails.
class UnavailableKeychain final : public Keychain {
 public:
  explicit UnavailableKeychain(std::string_view name) : name_(name) {}
  Status copy(const ItemKey&, crypto::Bytes*) override { return status::notAvailable; }
  Status add(const ItemKey&, crypto::ByteView) override { return status::notAvailable; }
  Status update(const ItemKey&, crypto::ByteView) override { return status::notAvailable; }
  Status remove(const ItemKey&) override { return status::notAvailable; }
  std::string_view backendName() const override { return name_; }

 private:
  // Only a view is kept, so the name must outlive the keychain; literals and constants are passed
  // in.
  std::string_view name_;
};

// Passes calls through and says once in the log that the store is locked.
class LockReportingKeychain final : public Keychain {
 public:
  explicit LockReportingKeychain(std::unique_ptr<Keychain> inner) : inner_(std::move(inner)) {}
  Status copy(const ItemKey& key, crypto::Bytes* data) override { return report(inner_->copy(key, data)); }
  Status add(const ItemKey& key, crypto::ByteView data) override { return report(inner_->add(key, data)); }
  Status update(const ItemKey& key, crypto::ByteView data) override { return report(inner_->update(key, data)); }
  Status remove(const ItemKey& key) override { return report(inner_->remove(key)); }
  std::string_view backendName() const override { return inner_->backendName(); }

 private:
  Status report(Status result) {
    // The exchange runs only for a locked result and lets one thread through, so concurrent calls
    // on this object log a single line. The flag is not reset: a store that is unlocked and locked
    // again stays silent.
    if (result == status::interactionNotAllowed && !reported_.exchange(true)) {
      logger().error("the Secret Service is locked; unlock the login keyring for Tolvane to reach its items");
    }
    return result;
  }
  std::unique_ptr<Keychain> inner_;
  std::atomic<bool> reported_{false};
};

// Empty when nothing is recorded; throws when the record cannot be read.
std::optional<std::string> readRecord(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a record and not as a first
  // run. An absent file may set `ec` too, which is why that one code is let through, while a
  // denied folder, for example, throws.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("keychain record", file, ec);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  // The longest name written, "secret-service" with its newline, takes 15 bytes, so 32 leave room.
  // A short read is normal and sets only eofbit and failbit, so bad() is what tells a real read
  // error.
  std::string text(32, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw std::runtime_error("the keychain record cannot be read");
  // A file that cannot be opened gives a count of 0. The empty text is still a record, names no
  // store, and so is refused by openRecordedKeychain.
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void writeRecord(const fs::path& file, std::string_view name) {
  files::createPrivateFolder(file.parent_path());
  const std::string text = std::string(name) + "\n";
  files::writeFileAtomically(file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600);
}

bool holdsItems(const fs::path& folder) {
  std::error_code ec;
  // A missing folder counts as empty. One that exists but cannot be listed makes is_empty return
  // false, so it counts as holding items and the file store is kept.
  return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

// The Secret Service when it is offered and can hold our items.
std::unique_ptr<Keychain> usableSecretService(const BackendChoice& choice) {
  auto service = choice.connectSecretService ? choice.connectSecretService() : nullptr;
  if (service && choice.canHoldItems && !choice.canHoldItems(*service)) {
    logger().notice("the Secret Service has no default collection to store into and holds none of Tolvane's "
                    "items: secrets go to the encrypted file store");
    return nullptr;
  }
  return service;
}

std::shared_ptr<Keychain> secretServiceOrUnavailable(const BackendChoice& choice) {
  auto service = choice.connectSecretService ? choice.connectSecretService() : nullptr;
  // This needs a service that answered. An absent one skips the block and leaves the record as it
  // is, since the items may be reachable again on the next run.
  if (service && choice.canHoldItems && !choice.canHoldItems(*service)) {
    try {
      writeRecord(choice.recordFile, kFile);
    } catch (const std::exception& error) {
      logger().error("keychain record cannot be written: {}", error.what());
      return std::make_shared<UnavailableKeychain>("unknown");
    }
    logger().notice("the Secret Service recorded for Tolvane's items has no default collection and holds none of "
                    "them: secrets go to the encrypted file store from now on");
    return std::make_shared<FileKeychain>(choice.fileStoreFolder);
  }
  if (service) return std::make_shared<LockReportingKeychain>(std::move(service));
  logger().error("the Secret Service that holds Tolvane's items cannot be reached");
  return std::make_shared<UnavailableKeychain>(kSecretService);
}

}  // namespace

std::shared_ptr<Keychain> openRecordedKeychain(const BackendChoice& choice) {
  std::optional<std::string> recorded;
  try {
    recorded = readRecord(choice.recordFile);
  } catch (const std::exception& error) {
    logger().error("keychain record unreadable: {}", error.what());
    return std::make_shared<UnavailableKeychain>("unknown");
  }
  // An empty optional equals neither name, so a first run falls through to the choice below.
  if (recorded == kFile) return std::make_shared<FileKeychain>(choice.fileStoreFolder);
  if (recorded == kSecretService) return secretServiceOrUnavailable(choice);
  if (recorded) {
    logger().error("keychain record names no known store");
    return std::make_shared<UnavailableKeychain>("unknown");
  }

  std::unique_ptr<Keychain> service;
  // When the folder holds items the service is not even contacted: `service` stays null and "file"
  // is recorded.
  if (!holdsItems(choice.fileStoreFolder)) service = usableSecretService(choice);
  try {
    writeRecord(choice.recordFile, service ? kSecretService : kFile);
  } catch (const std::exception& error) {
    // Unrecorded, the next run could pick the other store; better no store now.
    logger().error("keychain record cannot be written: {}", error.what());
    return std::make_shared<UnavailableKeychain>("unknown");
  }
  if (service) return std::make_shared<LockReportingKeychain>(std::move(service));
  return std::make_shared<FileKeychain>(choice.fileStoreFolder);
}

fs::path defaultBackendRecordFile() { return files::xdgBaseFolder(files::XdgBase::data) / "tolvane" / "keychain-backend"; }

}  // namespace tolvane::keychain
