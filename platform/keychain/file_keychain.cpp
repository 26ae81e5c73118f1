/*
 * Keeps each secret in a file of its own: four magic bytes followed by the AES-GCM output, sealed
 * under one store key that the folder's items share. Adding and updating both run through write,
 * which takes the mutex and then the folder's lock file, checks whether the item exists, fetches
 * or makes the store key, and replaces the item file atomically. Reading takes the mutex but not
 * the lock file, and so relies on that atomic replacement to see whole files. Callers get a status
 * code for the failures caught here.
 */
#include "platform/keychain/file_keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/files/atomic_write.h"
#include "platform/files/file_lock.h"
#include "platform/files/xdg_folders.h"
#include "platform/log/logger.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::keychain {

namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'K', '1'};
constexpr std::size_t kStoreKeySize = 32;
constexpr off_t kMaxFileSize = 1 << 20;  // items are small secrets

const log::Logger& fileKeychainLogger() {
  static const log::Logger instance("tolvane.platform", "keychain");
  return instance;
}

// Binds the ciphertext to the item's name.
crypto::Bytes associatedData(const ItemKey& key) {
  // The zero bytes keep the parts apart, so service "ab" with account "c" differs from "a" with
  // "bc". Sealing and opening must build the same bytes: a change to this text or layout makes the
  // items already stored fail to open.
  crypto::Bytes aad = crypto::toBytes("tolvane keychain item v1");
  aad.push_back(0);
  aad.insert(aad.end(), key.service.begin(), key.service.end());
  aad.push_back(0);
  aad.insert(aad.end(), key.account.begin(), key.account.end());
  return aad;
}

// success, itemNotFound (no such file) or ioError.
Status readSmallFile(const std::filesystem::path& path, crypto::Bytes& out) {
  // With O_NOFOLLOW a symbolic link in the file's place fails to open and gives ioError. Only
  // ENOENT means that the item is absent.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno == ENOENT ? status::itemNotFound : status::ioError;
  struct stat info{};
  // Checking the open descriptor rather than the path makes sure that the file examined is the one
  // read below. The size limit also bounds the allocation.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
    return status::ioError;
  }
  out.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before the size fstat gave; accepting it would leave zero
    // bytes at the end of out.
    if (n <= 0) return status::ioError;
    done += static_cast<std::size_t>(n);
  }
  return status::success;
}

// Does no harm on an empty or already wiped buffer, so the catch blocks can call it however far
// the work got.
void wipe(crypto::Bytes& bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  // Keep the compiler from dropping the fill of a buffer about to die.
  asm volatile("" : : "r"(bytes.data()) : "memory");
  bytes.clear();
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {
  static std::once_flag warned;
  std::call_once(warned, [] {
    fileKeychainLogger().notice(
        "no Secret Service on the session bus: secrets are kept in an encrypted file store, which protects them "
        "against other users only");
  });
}

std::filesystem::path FileKeychain::itemFile(const ItemKey& key) const {
  crypto::Sha256 digest;
  // The explicit length 1 matters: a string_view made from "\0" alone would be empty, and the
  // separator between service and account would vanish from the digest.
  digest.update(key.service).update(std::string_view("\0", 1)).update(key.account);
  const auto hash = digest.finish();
  return folder_ / (crypto::toHex(hash) + ".item");
}

// Only write passes create as true. A key file of the wrong length, say 16 bytes instead of 32, is
// reported as damaged and not replaced, because a new key could not open the items sealed under
// the old one.
Status FileKeychain::storeKey(crypto::Bytes& key, bool create) {
  const auto path = folder_ / "store.key";
  const Status read = readSmallFile(path, key);
  if (read == status::itemNotFound && create) {
    // Callers hold the store's flock, so two processes never make two keys.
    key = crypto::randomBytes(kStoreKeySize);
    files::writeFileAtomically(path, key, 0600);
    return status::success;
  }
  if (read == status::itemNotFound) return status::decodeFailed;  // items without their key
  if (read != status::success) return read;
  return key.size() == kStoreKeySize ? status::success : status::decodeFailed;
}

Status FileKeychain::copy(const ItemKey& key, crypto::Bytes* data) {
  std::lock_guard lock(mutex_);
  crypto::Bytes stored;
  const Status read = readSmallFile(itemFile(key), stored);
  if (read != status::success) return read;
  // A null data asks only whether the item is there, so nothing is decrypted.
  if (data == nullptr) return status::success;
  // The size test comes first so that the comparison never reads past a file shorter than four
  // bytes.
  if (stored.size() < sizeof kMagic || !std::equal(std::begin(kMagic), std::end(kMagic), stored.begin())) {
    return status::decodeFailed;
  }
  crypto::Bytes storeKeyBytes;
  try {
    const Status keyStatus = storeKey(storeKeyBytes, false);
    if (keyStatus != status::success) return keyStatus;
    // Opening into a local keeps the caller's buffer unchanged when decryption throws.
    crypto::Bytes plain =
        crypto::aesGcmOpen(storeKeyBytes, crypto::ByteView(stored).subspan(sizeof kMagic), associatedData(key));
    wipe(storeKeyBytes);
    *data = std::move(plain);
    return status::success;
  } catch (const crypto::CryptoError&) {
    wipe(storeKeyBytes);
    fileKeychainLogger().error("keychain item of account {} does not open; it is damaged or was moved", key.account);
    return status::decodeFailed;
  }
}

Status FileKeychain::write(const ItemKey& key, crypto::ByteView data, bool mustExist) {
  std::lock_guard lock(mutex_);
  crypto::Bytes storeKeyBytes;
  try {
    files::createPrivateFolder(folder_);
    // The mutex covers this instance only; the lock file covers other instances and processes. It
    // needs the folder to exist, and it is taken before the existence check so that two writers
    // cannot both find the item absent.
    files::FileLock storeLock(folder_ / "store.lock");
    const auto path = itemFile(key);
    struct stat info{};
    // Because lstat does not follow links, even a dangling link counts as an existing item.
    const bool exists = ::lstat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return status::ioError;
    if (exists && !mustExist) return status::duplicateItem;
    if (!exists && mustExist) return status::itemNotFound;
    // Comes after the existence checks, so updating an item that is not there creates no store
    // key.
    const Status keyStatus = storeKey(storeKeyBytes, true);
    if (keyStatus != status::success) return keyStatus;
    // The magic stays outside the sealed part; copy skips exactly these four bytes before opening
    // the rest.
    crypto::Bytes file(std::begin(kMagic), std::end(kMagic));
    const crypto::Bytes sealed = crypto::aesGcmSeal(storeKeyBytes, data, associatedData(key));
    wipe(storeKeyBytes);
    file.insert(file.end(), sealed.begin(), sealed.end());
    files::writeFileAtomically(path, file, 0600);
    return status::success;
  } catch (const std::exception& error) {
    wipe(storeKeyBytes);
    fileKeychainLogger().error("keychain store in {} could not be written: {}", folder_.string(), error.what());
    return status::ioError;
  }
}

Status FileKeychain::add(const ItemKey& key, crypto::ByteView data) { return write(key, data, false); }

Status FileKeychain::update(const ItemKey& key, crypto::ByteView data) { return write(key, data, true); }

Status FileKeychain::remove(const ItemKey& key) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  // Without a folder there are no items, so the answer comes before the lock file is touched. An
  // error during the check also makes is_directory return false.
  if (!std::filesystem::is_directory(folder_, error)) return status::itemNotFound;
  try {
    files::FileLock storeLock(folder_ / "store.lock");
    // Removes the item's file alone; the store key stays for the other items.
    if (::unlink(itemFile(key).c_str()) != 0) return errno == ENOENT ? status::itemNotFound : status::ioError;
    return status::success;
  } catch (const std::system_error&) {
    return status::ioError;
  }
}

std::filesystem::path defaultFileStoreFolder() {
  return files::xdgBaseFolder(files::XdgBase::data) / "tolvane" / "keychain";
}

}  // namespace tolvane::keychain
