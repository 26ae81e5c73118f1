/*
 * Keeps a terminal outbox on disk as one AES-GCM sealed file whose key sits in the keychain. The
 * binding hash of control plane, account and device names the folder, forms the key's keychain
 * name and serves as associated data, so these three must stay in step. The outbox reaches load,
 * save and purge through the closures from persistence(). A file that cannot be used is renamed,
 * not deleted, and recoverSetAsideFiles later merges back what the current key opens. openForLink
 * runs this sequence and falls back to memory when the storage fails.
 */
#include "app/Capability/terminal_outbox_storage.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/chrono.h>

#include "app/bundle_identity.h"
#include "app/keychain_store.h"
#include "app/lower_hex.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/files/xdg_folders.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"
#include "platform/posix/uuid.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {

namespace fs = std::filesystem;
using Failure = TerminalDeliveryOutbox::Failure;

namespace {

// purgeAccount rebuilds keychain names from this prefix plus a folder name, so a changed prefix
// would leave existing keys unfound.
constexpr char kKeyPrefix[] = "terminal_outbox_";
// setStateFileAside writes this infix and isSetAsideName looks for it; recovery and account purge
// find moved files by nothing else.
constexpr char kSetAsideInfix[] = "-unreadable-";

const log::Logger& logger() {
  static const log::Logger instance(kAppBundleIdentifier, "terminal-outbox");
  return instance;
}

bool isSetAsideName(const std::string& name) {
  const std::string prefix = std::string(TerminalOutboxStorage::kStateFileName) + kSetAsideInfix;
  return name.starts_with(prefix);
}

// Creates the base folder as a side effect, so even computing an account root touches the disk.
fs::path applicationSupportFolder() {
  fs::path folder = files::xdgBaseFolder(files::XdgBase::data);
  fs::create_directories(folder);
  return folder;
}

}  // namespace

std::string TerminalOutboxStorage::bindingHash(const std::string& controlPlane, const std::string& accountId,
                                               const std::string& deviceId) {
  // The newlines keep the parts apart: without them "ab" + "c" and "a" + "bc" would hash alike.
  return crypto::sha256Hex(controlPlane + "\n" + accountId + "\n" + deviceId);
}

fs::path TerminalOutboxStorage::accountRoot(const std::string& accountId) {
  // Hashing the account id gives one path component of fixed length whatever characters the id
  // contains.
  return applicationSupportFolder() / kAppBundleIdentifier / "terminal-delivery" / crypto::sha256Hex(accountId);
}

TerminalOutboxStorage::TerminalOutboxStorage(const std::string& accountId, const std::string& deviceId,
                                             const std::optional<fs::path>& rootDirectory,
                                             const std::string& controlPlane, KeychainStore keychain,
                                             std::shared_ptr<exec::Clock> clock)
    : keychain_(std::move(keychain)), clock_(std::move(clock)) {
  // Checked before accountRoot runs, so a refused id leaves no folder behind.
  if (accountId.empty() || deviceId.empty()) throw Failure(Failure::Kind::invalidSnapshot);
  const std::string binding = bindingHash(controlPlane, accountId, deviceId);
  keyAccount_ = kKeyPrefix + binding;
  associatedData_ = binding;
  const fs::path parent = rootDirectory ? *rootDirectory : accountRoot(accountId);
  // The folder is named by the bare binding. purgeAccount depends on that to get from a folder to
  // its key without knowing the device or control plane.
  directory_ = TaskScratch::DirectoryLease::open(binding, parent);
  directory_->markExcludedFromBackup();
  directory_->removeAbandonedReplacements();
}

TerminalDeliveryOutbox::Persistence TerminalOutboxStorage::persistence() {
  // The closures hold a plain pointer to this storage, so it must outlive the outbox that uses
  // them and must not move in the meantime.
  return {[this] { return load(); }, [this](const TerminalDeliveryOutbox::Bytes& bytes) { save(bytes); },
          [this] { purge(); }};
}

std::optional<TerminalDeliveryOutbox::Bytes> TerminalOutboxStorage::load() {
  std::optional<crypto::Bytes> file;
  try {
    file = directory_->readFile(kStateFileName, kMaximumFileBytes);
  } catch (const std::system_error& error) {
    // Only the over-cap error means a bad file. Other read errors may pass, so they are rethrown
    // and the file stays in place.
    if (error.code().value() != EFBIG) throw;
    setStateFileAside("the file is over its size cap");
    return std::nullopt;
  }
  if (!file) return std::nullopt;
  // The keychain is asked only once a file was read, so loading an empty storage works without it.
  auto key = keychain_.loadChecked(keyAccount_);
  if (!key) {
    setStateFileAside("its key is missing from the keychain");
    return std::nullopt;
  }
  if (key->size() != crypto::kAes256KeySize) {
    setStateFileAside("its key has the wrong length");
    // Deleted after the rename: with both the file and the bad key gone, the next saveSealed may
    // create a fresh key, whereas a wrong-sized key would make it throw.
    keychain_.deleteChecked(keyAccount_);
    return std::nullopt;
  }
  try {
    return crypto::aesGcmOpen(*key, *file, crypto::asBytes(associatedData_));
  } catch (const crypto::CryptoError&) {
    // A file too short to hold nonce and tag ends here as well. The key is kept, since it is well
    // formed and may still open other files.
    setStateFileAside("it failed authentication");
    return std::nullopt;
  }
}

// Tries the current key on each set-aside file and merges what it opens. A file that does not open
// is skipped, while an error in the merge or the removal ends the pass and is only logged.
void TerminalOutboxStorage::recoverSetAsideFiles(TerminalDeliveryOutbox& outbox, exec::WallTime now) {
  try {
    const auto key = keychain_.loadChecked(keyAccount_);
    if (!key || key->size() != crypto::kAes256KeySize) return;
    // The listing is finished first so that the names can be sorted before any file is merged or
    // removed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_->url())) {
      std::string name = entry.path().filename().string();
      if (isSetAsideName(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());  // oldest first: the names carry the time
    for (const std::string& name : names) {
      // Set aside by this very open for a fault found under this key.
      if (setAside_ && name == *setAside_) continue;
      std::vector<TerminalDeliveryOutbox::Entry> entries;
      try {
        const auto file = directory_->readFile(name, kMaximumFileBytes);
        if (!file) continue;
        entries = TerminalDeliveryOutbox::decode(crypto::aesGcmOpen(*key, *file, crypto::asBytes(associatedData_)));
      } catch (const std::exception&) {
        continue;  // another key's, or not a list: kept as it is
      }
      // An entry that expires exactly at `now` no longer counts: with expiries at 100 and 200 and
      // `now` at 200, none is live.
      const auto live = static_cast<std::size_t>(std::count_if(
          entries.begin(), entries.end(), [&](const auto& entry) { return now < entry.expiresAt; }));
      const std::size_t held = outbox.merge(entries, now);
      // With three live entries and two held, the file stays for a later open. With no live entry,
      // 0 < 0 is false and the file goes.
      if (held < live) {
        logger().error("set-aside terminal outbox file {}: {} of {} stored outcomes taken back; the rest wait", name,
                       held, live);
        continue;
      }
      // Removed only after the merge has returned, so an exception there cannot lose the entries.
      directory_->removeFile(name);
      logger().notice("set-aside terminal outbox file {} read back under the current key: {} stored outcome(s) taken back",
                      name, live);
    }
  } catch (const std::exception& error) {
    logger().error("set-aside terminal outbox files not read back: {}", error.what());
  }
}

// Renames the state file to a name stamped with UTC time to the second. Any rename error other
// than a name clash is thrown to the caller.
void TerminalOutboxStorage::setStateFileAside(const std::string& reason) {
  const std::time_t wall = std::chrono::system_clock::to_time_t(clock_->wallNow());
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(wall));
  const std::string base = std::string(kStateFileName) + kSetAsideInfix + stamp;
  // The first try uses the bare stamp, then come "-2", "-3" and so on up to "-100"; a clash on the
  // hundredth is thrown. This relies on renameFile reporting EEXIST instead of replacing the older
  // file.
  for (int attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    try {
      directory_->renameFile(kStateFileName, name);
    } catch (const std::system_error& error) {
      if (error.code().value() == EEXIST && attempt < 100) continue;
      throw;
    }
    // Set only after the rename worked; recoverSetAsideFiles uses it to skip the file this storage
    // has just rejected.
    setAside_ = name;
    logger().error("terminal outbox file moved aside as {} because {}; the outbox starts empty", name, reason);
    return;
  }
}

TerminalOutboxStorage::LinkOutbox TerminalOutboxStorage::openForLink(const std::string& accountId,
                                                                     const std::string& deviceId,
                                                                     const std::optional<fs::path>& rootDirectory,
                                                                     const std::string& controlPlane,
                                                                     const KeychainStore& keychain,
                                                                     const std::shared_ptr<exec::Clock>& clock) {
  // One reading serves the load and the recovery, so both judge expiry against the same instant.
  const exec::WallTime now = clock->wallNow();
  std::string problem;
  try {
    // Built outside the inner try: a constructor failure means there is no storage to move a file
    // in, so it goes straight to the memory fallback.
    auto storage =
        std::make_unique<TerminalOutboxStorage>(accountId, deviceId, rootDirectory, controlPlane, keychain, clock);
    try {
      TerminalDeliveryOutbox outbox(storage->persistence(), now);
      storage->recoverSetAsideFiles(outbox, now);
      // Moving the unique_ptr leaves the storage at its heap address, so the pointer held by the
      // outbox's closures stays valid.
      return LinkOutbox{std::move(storage), std::move(outbox), std::nullopt};
    } catch (const Failure& failure) {
      if (failure.kind() != Failure::Kind::invalidSnapshot) throw;
      // If this rename throws, the outer handler catches it and the outbox opens in memory.
      storage->setStateFileAside("the stored list breaks the outbox's limits");
    } catch (const json::JsonError&) {
      storage->setStateFileAside("the stored list cannot be decoded");
    }
    // The state file is gone now, so this second load finds nothing and the outbox starts empty
    // under the same key.
    TerminalDeliveryOutbox outbox(storage->persistence(), now);
    storage->recoverSetAsideFiles(outbox, now);
    return LinkOutbox{std::move(storage), std::move(outbox), std::nullopt};
  } catch (const std::exception& error) {
    problem = error.what();
  }
  logger().error("terminal outbox kept in memory only: {}", problem);
  // Loading finds nothing and saving does nothing, so the outbox behaves as usual but its entries
  // end with the process.
  TerminalDeliveryOutbox::Persistence memoryOnly{[] { return std::optional<TerminalDeliveryOutbox::Bytes>(); },
                                                 [](const TerminalDeliveryOutbox::Bytes&) {}, [] {}};
  return LinkOutbox{nullptr, TerminalDeliveryOutbox(std::move(memoryOnly), now), std::move(problem)};
}

void TerminalOutboxStorage::save(const TerminalDeliveryOutbox::Bytes& plaintext) {
  saveSealed(kStateFileName, plaintext);
}

void TerminalOutboxStorage::saveSealed(const std::string& name, const TerminalDeliveryOutbox::Bytes& plaintext) {
  auto key = keychain_.loadChecked(keyAccount_);
  // A wrong-sized key is not replaced here; load moves the file aside first and then deletes the
  // key.
  if (key && key->size() != crypto::kAes256KeySize) throw Failure(Failure::Kind::invalidSnapshot);
  if (!key) {
    // A file whose key is lost is never overwritten under a new key, nor
    // is a new key made while another file still waits for the old one.
    if (directory_->readFile(kStateFileName, kMaximumFileBytes) || directory_->readFile(name, kMaximumFileBytes))
      throw Failure(Failure::Kind::invalidSnapshot);
    key = crypto::randomBytes(crypto::kAes256KeySize);
    // The key is stored before the file is written. A stop in between leaves a key without a file,
    // which the next save simply uses; the reverse order could leave a file that nothing opens.
    keychain_.saveChecked(*key, keyAccount_);
  }
  const crypto::Bytes sealed = crypto::aesGcmSeal(*key, plaintext, crypto::asBytes(associatedData_));
  // The cap applies to the sealed size, so 28 bytes go to nonce and tag. Checking before
  // replaceFile keeps the previous file when the new one is refused.
  if (static_cast<std::int64_t>(sealed.size()) > kMaximumFileBytes) throw Failure(Failure::Kind::capacity);
  directory_->replaceFile(name, sealed);
}

// Unlike load, this moves nothing aside: a missing or wrong-sized key and a failed authentication
// are thrown, and the file stays.
std::optional<TerminalDeliveryOutbox::Bytes> TerminalOutboxStorage::loadSealed(const std::string& name) {
  const auto file = directory_->readFile(name, kMaximumFileBytes);
  if (!file) return std::nullopt;
  const auto key = keychain_.loadChecked(keyAccount_);
  if (!key || key->size() != crypto::kAes256KeySize) throw Failure(Failure::Kind::invalidSnapshot);
  return crypto::aesGcmOpen(*key, *file, crypto::asBytes(associatedData_));
}

void TerminalOutboxStorage::removeSealed(const std::string& name) { directory_->removeFile(name); }

// Tries every removal even after a failure and rethrows the first error at the end, so a stuck
// file does not keep the key alive. Files moved aside are left to purgeAccount.
void TerminalOutboxStorage::purge() {
  std::exception_ptr first;
  for (const char* name : {kStateFileName, kAdmittedFileName}) {
    try {
      directory_->removeFile(name);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  try {
    keychain_.deleteChecked(keyAccount_);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

void TerminalOutboxStorage::purgeAccount(const std::string& accountId, const KeychainStore& keychain) {
  const fs::path root = accountRoot(accountId);
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink still goes on to the validation below.
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  const fs::path validated = SensitiveStoragePolicy::validateCustomerWritableDirectory(root);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(validated)) names.push_back(entry.path().filename().string());

  std::exception_ptr first;
  for (const auto& name : names) {
    // The folder name doubles as the suffix of the key name, so anything that is not 64 lowercase
    // hex digits is left alone.
    if (!isLowerHex(name, 64)) continue;  // only binding folders
    try {
      auto lease = TaskScratch::DirectoryLease::open(name, validated);
      lease->removeAbandonedReplacements();
      lease->removeFile(kStateFileName);
      lease->removeFile(kAdmittedFileName);
      for (const auto& aside : fs::directory_iterator(lease->url())) {
        const std::string asideName = aside.path().filename().string();
        if (isSetAsideName(asideName)) lease->removeFile(asideName);
      }
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    // A separate try, so the key is deleted even when the folder could not be emptied; the loop
    // then goes on to the next folder.
    try {
      keychain.deleteChecked(kKeyPrefix + name);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

int TerminalOutboxStorage::runSelfTest(const KeychainStore& keychain, std::shared_ptr<exec::Clock> clock) {
  // Random ids give the probe its own folder and key, apart from those of a real account.
  const std::string accountId = "terminal-storage-selftest-" + Uuid::random().uppercase();
  const std::string deviceId = "isolated-" + Uuid::random().uppercase();
  const std::string frameText =
      R"({"type":"complete","payload":{"task_id":"isolated-storage-probe","delivery_generation":1}})";
  const TerminalDeliveryOutbox::Bytes frame(frameText.begin(), frameText.end());
  auto now = [&clock] { return clock->wallNow(); };
  try {
    TerminalOutboxStorage first(accountId, deviceId, std::nullopt, kAppBundleIdentifier, keychain, clock);
    TerminalDeliveryOutbox outboxA(first.persistence(), now());
    outboxA.enqueue("isolated-storage-probe", 1, frame, now());
    const auto raw = first.directory()->readFile(kStateFileName, kMaximumFileBytes);

    // The same ids lead a new object to the same folder and key, so what it reads must have come
    // from disk and keychain.
    TerminalOutboxStorage second(accountId, deviceId, std::nullopt, kAppBundleIdentifier, keychain, clock);
    TerminalDeliveryOutbox outboxB(second.persistence(), now());
    const bool inClear = raw && std::search(raw->begin(), raw->end(), frame.begin(), frame.end()) != raw->end();
    if (!raw || inClear || outboxB.entries().empty() || outboxB.entries()[0].frame != frame) {
      throw std::runtime_error("round trip failed");
    }
    outboxB.acknowledge("isolated-storage-probe", 1, "committed", true);
    second.persistence().purge();
    if (keychain.loadChecked(second.keyAccount()) ||
        second.directory()->readFile(kStateFileName, kMaximumFileBytes)) {
      throw std::runtime_error("purge left data behind");
    }
    // The purge removes files and the key but not the folders, so the probe's tree is taken down
    // here.
    fs::remove_all(accountRoot(accountId));
    std::printf("terminal-storage: pass (real Keychain and encrypted adapter; no workloads or network)\n");
    return 0;
  } catch (...) {
    try {
      // The failure may have come at any step, so files and key are cleared again. Errors here are
      // dropped so that the verdict is still printed.
      purgeAccount(accountId, keychain);
    } catch (...) {
    }
    std::error_code ec;
    // The error code covers only remove_all; accountRoot creates a folder and can still throw.
    try {
      fs::remove_all(accountRoot(accountId), ec);
    } catch (...) {
    }
    std::printf("terminal-storage: fail\n");
    return 1;
  }
}

}  // namespace tolvane
