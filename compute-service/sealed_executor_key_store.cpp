#include "compute-service/sealed_executor_key_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/bundle_identity.h"
#include "platform/crypto/crypto_error.h"
#include "platform/files/atomic_write.h"
#include "platform/files/file_lock.h"
#include "platform/files/xdg_folders.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

namespace fs = std::filesystem;
using Kind = SealedExecutorKeyContractError::Kind;

namespace {

[[noreturn]] void unavailable() { throw SealedExecutorKeyContractError(Kind::keyUnavailable); }

std::string keyFileName() { return std::string(kComputeServiceBundleIdentifier) + ".sealed-executor-key.v3"; }

std::optional<crypto::P256PrivateKey> readKey(const fs::path& file) {
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    unavailable();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    unavailable();
  // Empty: what an earlier build left when it died mid-creation; made anew.
  if (st.st_size == 0) return std::nullopt;
  if (st.st_size != 32) {
    unavailable();
  }
  crypto::Bytes raw(32);
  if (::read(fd.get(), raw.data(), raw.size()) != 32) unavailable();
  try {
    auto key = crypto::P256PrivateKey::fromRaw(raw);
    std::fill(raw.begin(), raw.end(), 0);
    return key;
  } catch (const crypto::CryptoError&) {
    unavailable();
  }
}

constexpr char kTemporaryPrefix[] = ".sealed-executor-key.tmp-";

#ifdef TOLVANE_TESTING
void (*beforeLinkHook)() = nullptr;
#endif

// What a crash during creation may have left, removed under the lock: a
// temporary file that was never linked, and the empty key file an earlier
// build left when it died between creating and writing it (it holds no key,
// and it would refuse sealed work for good).
void removeLeftovers(const fs::path& folder, const fs::path& file) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(kTemporaryPrefix)) ::unlink(entry.path().c_str());
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid())
    ::unlink(file.c_str());
}

// Writes the key to a temporary file, syncs it and links it to its name: the
// name appears only with the whole key behind it, and link() never replaces
// a key another process made. False when any step fails.
bool publishKey(const fs::path& folder, const fs::path& file, crypto::ByteView raw) {
  std::string pattern = (folder / kTemporaryPrefix).string() + "XXXXXX";
  posix::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return false;
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  if (ok) {
    try {
      posix::writeAll(fd.get(), raw);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  ok = ok && ::fsync(fd.get()) == 0 && fd.close() == 0;
#ifdef TOLVANE_TESTING
  if (ok && beforeLinkHook != nullptr) beforeLinkHook();
#endif
  ok = ok && ::link(pattern.c_str(), file.c_str()) == 0;
  ::unlink(pattern.c_str());
  if (!ok) return false;
  posix::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace

fs::path SealedExecutorKeyStore::dataFolder() {
  if (const char* state = ::getenv("STATE_DIRECTORY"); state != nullptr && state[0] == '/') {
    // systemd may list several folders separated by ":"; the first is ours.
    std::string first = state;
    return fs::path(first.substr(0, first.find(':')));
  }
  return files::xdgBaseFolder(files::XdgBase::state) / kComputeServiceBundleIdentifier;
}

fs::path SealedExecutorKeyStore::keyFile() { return dataFolder() / keyFileName(); }

#ifdef TOLVANE_TESTING
void SealedExecutorKeyStore::setBeforeLinkHookForTesting(void (*hook)()) { beforeLinkHook = hook; }
#endif

crypto::P256PrivateKey SealedExecutorKeyStore::loadOrCreatePrivateKey() {
  const fs::path folder = dataFolder();
  try {
    files::createPrivateFolder(folder);
  } catch (const std::exception&) {
    unavailable();
  }
  const fs::path file = folder / keyFileName();
  if (auto key = readKey(file)) return *key;

  files::FileLock lock(folder / ".sealed-executor-key.lock");
  removeLeftovers(folder, file);
  if (auto key = readKey(file)) return *key;  // another process made it meanwhile
  const crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  crypto::Bytes raw = key.raw();
  const bool published = publishKey(folder, file, raw);
  std::fill(raw.begin(), raw.end(), 0);
  if (!published) unavailable();
  return key;
}

SealedExecutorKeyRegistration SealedExecutorKeyStore::registration() {
  const crypto::P256PrivateKey key = loadOrCreatePrivateKey();
  SealedExecutorKeyRegistration registration;
  registration.executorProfileID = SealedExecutorKeyRegistration::kExecutorProfileID;
  registration.algorithm = SealedExecutorKeyRegistration::kAlgorithm;
  registration.publicKeyX963B64 = json::base64UrlEncode(key.publicKey().x963());
  registration.serviceBundleID = kComputeServiceBundleIdentifier;
  registration.validate();
  return registration;
}

crypto::Bytes SealedExecutorKeyStore::proofSignature(crypto::ByteView challenge) {
  if (challenge.size() != 32) throw SealedExecutorKeyContractError(Kind::invalidProofChallenge);
  const crypto::P256PrivateKey key = loadOrCreatePrivateKey();
  crypto::Bytes signature;
  try {
    signature = key.signDer(challenge);
  } catch (const crypto::CryptoError&) {
    unavailable();
  }
  if (signature.size() < 8 || signature.size() > 72) unavailable();
  return signature;
}

}  // namespace tolvane
