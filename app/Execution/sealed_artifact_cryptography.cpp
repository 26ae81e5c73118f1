#include "app/Execution/sealed_artifact_cryptography.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Execution/sealed_format_labels.h"
#include "app/Execution/sealed_task_key.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {

namespace fs = std::filesystem;
using Role = SealedArtifactCryptography::Role;
using Kind = SealedArtifactCryptographyError::Kind;

namespace {

constexpr std::int64_t kTagBytes = 16;

[[noreturn]] void fail(Kind kind) { throw SealedArtifactCryptographyError(kind); }

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::invalidTaskKey: return "invalidTaskKey";
    case Kind::invalidCiphertext: return "invalidCiphertext";
    case Kind::outputTooLarge: return "outputTooLarge";
    case Kind::randomUnavailable: return "randomUnavailable";
  }
  return "invalidCiphertext";
}

bool chunkSizeAllowed(std::int64_t chunkBytes) {
  return chunkBytes >= kSealedChunkMinimumBytes && chunkBytes <= kSealedChunkMaximumBytes;
}

crypto::Bytes randomData(std::size_t count) {
  try {
    return crypto::randomBytes(count);
  } catch (const crypto::CryptoError&) {
    fail(Kind::randomUnavailable);
  }
}

SealedArtifactDescriptor newDescriptor(const crypto::Bytes& artifactID, const crypto::Bytes& noncePrefix,
                                       std::int64_t chunkBytes) {
  SealedArtifactDescriptor descriptor;
  descriptor.algorithm = SealedArtifactDescriptor::kAlgorithm;
  descriptor.artifactIDB64 = json::base64UrlEncode(artifactID);
  descriptor.noncePrefixB64 = json::base64UrlEncode(noncePrefix);
  descriptor.chunkBytes = chunkBytes;
  return descriptor;
}

// Reads until `out` is full or the file ends; returns the count read.
std::size_t readFully(int fd, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throwErrno(errno, "read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void seekToStart(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) posix::throwErrno(errno, "lseek");
}

std::int64_t regularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSealedArtifactMaximumBytes) {
    fail(Kind::invalidCiphertext);
  }
  return st.st_size;
}

// A fresh 0600 file "<prefix>-<uuid>" in `directory` (created when missing).
std::pair<fs::path, posix::UniqueFd> privateTemporaryFile(const fs::path& directory, const char* prefix) {
  fs::create_directories(directory);
  const fs::path path = directory / (std::string(prefix) + "-" + Uuid::random().uppercase());
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail(Kind::invalidCiphertext);
  return {path, std::move(fd)};
}

struct RemoveOnFailure {
  fs::path path;
  bool armed = true;
  ~RemoveOnFailure() {
    if (armed) ::unlink(path.c_str());
  }
};

std::function<void(int)>& afterDigestHook() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

#ifdef TOLVANE_TESTING
void SealedArtifactFileCryptography::setAfterDigestHookForTesting(std::function<void(int)> hook) {
  afterDigestHook() = std::move(hook);
}
#endif

SealedArtifactCryptographyError::SealedArtifactCryptographyError(Kind kind)
    : std::runtime_error(kindName(kind)), kind_(kind) {}

void SealedArtifactCryptography::checkContext(crypto::ByteView taskDEK, const std::string& taskID, Role role,
                                              std::optional<std::int64_t> attempt) {
  const bool roleFits = role == Role::input ? !attempt : (attempt && *attempt >= 1 && *attempt <= 1'000'000);
  if (taskDEK.size() != 32 || !isSealedIdentifier(taskID) || !roleFits) fail(Kind::invalidTaskKey);
}

std::string SealedArtifactCryptography::artifactContext(const std::string& taskID, Role role,
                                                        std::optional<std::int64_t> attempt) {
  std::string context(kSealedArtifactContextLabel);
  context += "|" + taskID + "|";
  context += role == Role::input ? "input" : "output";
  context += "|";
  if (role == Role::input) {
    context += kSealedArtifactInputWord;
  } else {
    context += std::to_string(attempt.value_or(0));
  }
  return context;
}

crypto::Bytes SealedArtifactCryptography::chunkAssociatedData(const std::string& context, std::uint64_t index,
                                                              bool last) {
  std::string text = context + "|" + std::to_string(index);
  if (last) {
    text += "|";
    text += kSealedArtifactFinalChunkMark;
  }
  return crypto::toBytes(text);
}

crypto::Bytes SealedArtifactCryptography::chunkNonce(crypto::ByteView noncePrefix, std::uint64_t index) {
  if (index > 0xFFFFFFFFull) fail(Kind::invalidCiphertext);  // indexes never wrap
  crypto::Bytes nonce(noncePrefix.begin(), noncePrefix.end());
  for (int shift = 24; shift >= 0; shift -= 8) nonce.push_back(static_cast<std::uint8_t>(index >> shift));
  return nonce;
}

crypto::Bytes SealedArtifactCryptography::artifactKey(crypto::ByteView taskDEK, crypto::ByteView artifactID,
                                                      const std::string& context) {
  return crypto::hkdfSha256(taskDEK, artifactID, crypto::asBytes(context), 32);
}

SealedArtifactCryptography::Ciphertext SealedArtifactCryptography::encryptSingleChunk(
    crypto::ByteView plaintext, std::int64_t maximumCiphertextBytes, std::int64_t chunkBytes, crypto::ByteView taskDEK,
    const std::string& taskID, Role role, std::optional<std::int64_t> attempt) {
  if (!chunkSizeAllowed(chunkBytes) || static_cast<std::int64_t>(plaintext.size()) > chunkBytes) {
    fail(Kind::invalidCiphertext);
  }
  if (maximumCiphertextBytes < kTagBytes || maximumCiphertextBytes > kSealedArtifactMaximumBytes) {
    fail(Kind::invalidCiphertext);
  }
  const crypto::Bytes artifactID = randomData(16);
  const crypto::Bytes noncePrefix = randomData(8);
  checkContext(taskDEK, taskID, role, attempt);
  const std::string context = artifactContext(taskID, role, attempt);
  crypto::Bytes sealed;
  try {
    crypto::AesGcm cipher(artifactKey(taskDEK, artifactID, context));
    sealed = cipher.sealChunk(chunkNonce(noncePrefix, 0), plaintext, chunkAssociatedData(context, 0, true));
  } catch (const crypto::CryptoError&) {
    fail(Kind::invalidCiphertext);
  }
  if (static_cast<std::int64_t>(sealed.size()) > maximumCiphertextBytes) fail(Kind::outputTooLarge);
  SealedArtifactDescriptor descriptor = newDescriptor(artifactID, noncePrefix, chunkBytes);
  descriptor.ciphertextSHA256 = crypto::sha256Hex(sealed);
  descriptor.ciphertextBytes = static_cast<std::int64_t>(sealed.size());
  descriptor.validate();
  return {std::move(sealed), std::move(descriptor)};
}

crypto::Bytes SealedArtifactCryptography::decryptSingleChunk(crypto::ByteView ciphertext,
                                                             const SealedArtifactDescriptor& descriptor,
                                                             crypto::ByteView taskDEK, const std::string& taskID,
                                                             Role role, std::optional<std::int64_t> attempt) {
  descriptor.validate();
  const auto size = static_cast<std::int64_t>(ciphertext.size());
  if (size != descriptor.ciphertextBytes || size < kTagBytes || size > descriptor.chunkBytes + kTagBytes) {
    fail(Kind::invalidCiphertext);
  }
  checkContext(taskDEK, taskID, role, attempt);
  const std::string context = artifactContext(taskID, role, attempt);
  const crypto::Bytes artifactID = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.artifactIDB64, 16);
  const crypto::Bytes noncePrefix = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.noncePrefixB64, 8);
  try {
    crypto::AesGcm cipher(artifactKey(taskDEK, artifactID, context));
    return cipher.openChunk(chunkNonce(noncePrefix, 0), ciphertext, chunkAssociatedData(context, 0, true));
  } catch (const crypto::CryptoError&) {
    fail(Kind::invalidCiphertext);
  }
}

SealedArtifactFileCryptography::CiphertextFile SealedArtifactFileCryptography::encrypt(
    int plaintextFd, std::int64_t maximumCiphertextBytes, std::int64_t chunkBytes, crypto::ByteView taskDEK,
    const std::string& taskID, Role role, std::optional<std::int64_t> attempt, const fs::path& directory) {
  if (!chunkSizeAllowed(chunkBytes) || maximumCiphertextBytes < kTagBytes ||
      maximumCiphertextBytes > kSealedArtifactMaximumBytes) {
    fail(Kind::invalidCiphertext);
  }
  regularFileSize(plaintextFd);
  const crypto::Bytes artifactID = randomData(16);
  const crypto::Bytes noncePrefix = randomData(8);
  auto [path, out] = privateTemporaryFile(directory, "tv-sealed-cipher");
  RemoveOnFailure cleanup{path};

  SealedArtifactCryptography::checkContext(taskDEK, taskID, role, attempt);
  const std::string context = SealedArtifactCryptography::artifactContext(taskID, role, attempt);
  crypto::AesGcm cipher(SealedArtifactCryptography::artifactKey(taskDEK, artifactID, context));
  seekToStart(plaintextFd);

  const auto chunk = static_cast<std::size_t>(chunkBytes);
  crypto::Bytes current(chunk), next(chunk), sealed(chunk + kTagBytes);
  std::size_t currentSize = readFully(plaintextFd, current.data(), chunk);
  crypto::Sha256 digest;
  std::int64_t total = 0;
  for (std::uint64_t index = 0;; ++index) {
    // Read ahead one chunk so the last chunk can carry the final mark.
    const std::size_t nextSize = currentSize == chunk ? readFully(plaintextFd, next.data(), chunk) : 0;
    const bool last = nextSize == 0;
    const std::int64_t sealedSize = static_cast<std::int64_t>(currentSize) + kTagBytes;
    if (total + sealedSize > maximumCiphertextBytes) fail(Kind::outputTooLarge);
    try {
      cipher.sealChunkInto(SealedArtifactCryptography::chunkNonce(noncePrefix, index),
                           crypto::ByteView(current.data(), currentSize),
                           SealedArtifactCryptography::chunkAssociatedData(context, index, last),
                           std::span(sealed.data(), static_cast<std::size_t>(sealedSize)));
    } catch (const crypto::CryptoError&) {
      fail(Kind::invalidCiphertext);
    }
    const crypto::ByteView piece(sealed.data(), static_cast<std::size_t>(sealedSize));
    posix::writeAll(out.get(), piece);
    digest.update(piece);
    total += sealedSize;
    if (last) break;
    std::swap(current, next);
    currentSize = nextSize;
  }

  SealedArtifactDescriptor descriptor = newDescriptor(artifactID, noncePrefix, chunkBytes);
  descriptor.ciphertextSHA256 = crypto::toHex(digest.finish());
  descriptor.ciphertextBytes = total;
  descriptor.validate();
  if (::fsync(out.get()) != 0 || out.close() != 0) posix::throwErrno(EIO, "close");
  cleanup.armed = false;
  return {path, std::move(descriptor)};
}

fs::path SealedArtifactFileCryptography::decrypt(int ciphertextFd, const SealedArtifactDescriptor& descriptor,
                                                 crypto::ByteView taskDEK, const std::string& taskID, Role role,
                                                 std::optional<std::int64_t> attempt, const fs::path& directory) {
  descriptor.validate();
  if (regularFileSize(ciphertextFd) != descriptor.ciphertextBytes) fail(Kind::invalidCiphertext);

  const auto piece = static_cast<std::size_t>(descriptor.chunkBytes + kTagBytes);
  crypto::Bytes buffer(piece);
  std::uint8_t probe = 0;
  {
    // Nothing is decrypted from a file that does not match its descriptor.
    seekToStart(ciphertextFd);
    crypto::Sha256 digest;
    std::int64_t remaining = descriptor.ciphertextBytes;
    while (remaining > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(piece)));
      if (readFully(ciphertextFd, buffer.data(), n) != n) fail(Kind::invalidCiphertext);
      digest.update(crypto::ByteView(buffer.data(), n));
      remaining -= static_cast<std::int64_t>(n);
    }
    if (readFully(ciphertextFd, &probe, 1) != 0) fail(Kind::invalidCiphertext);
    if (crypto::toHex(digest.finish()) != descriptor.ciphertextSHA256) fail(Kind::invalidCiphertext);
  }
  if (afterDigestHook()) afterDigestHook()(ciphertextFd);

  auto [path, out] = privateTemporaryFile(directory, "tv-sealed-plain");
  RemoveOnFailure cleanup{path};
  SealedArtifactCryptography::checkContext(taskDEK, taskID, role, attempt);
  const std::string context = SealedArtifactCryptography::artifactContext(taskID, role, attempt);
  const crypto::Bytes artifactID = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.artifactIDB64, 16);
  const crypto::Bytes noncePrefix = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.noncePrefixB64, 8);
  crypto::AesGcm cipher(SealedArtifactCryptography::artifactKey(taskDEK, artifactID, context));
  seekToStart(ciphertextFd);

  // Driven by the signed byte count, not by whatever the file holds now.
  std::int64_t remaining = descriptor.ciphertextBytes;
  crypto::Bytes plain(piece);
  for (std::uint64_t index = 0; remaining > 0; ++index) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(piece)));
    if (n < static_cast<std::size_t>(kTagBytes)) fail(Kind::invalidCiphertext);
    if (readFully(ciphertextFd, buffer.data(), n) != n) fail(Kind::invalidCiphertext);
    remaining -= static_cast<std::int64_t>(n);
    const std::size_t plainSize = n - kTagBytes;
    try {
      cipher.openChunkInto(SealedArtifactCryptography::chunkNonce(noncePrefix, index),
                           crypto::ByteView(buffer.data(), n),
                           SealedArtifactCryptography::chunkAssociatedData(context, index, remaining == 0),
                           std::span(plain.data(), plainSize));
    } catch (const crypto::CryptoError&) {
      fail(Kind::invalidCiphertext);
    }
    posix::writeAll(out.get(), crypto::ByteView(plain.data(), plainSize));
  }
  if (readFully(ciphertextFd, &probe, 1) != 0) fail(Kind::invalidCiphertext);
  if (out.close() != 0) posix::throwErrno(EIO, "close");
  cleanup.armed = false;
  return path;
}

}  // namespace tolvane
