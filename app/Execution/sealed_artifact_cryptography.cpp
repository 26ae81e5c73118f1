#include "app/Execution/sealed_artifact_cryptography.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <utility>

#include "app/Execution/sealed_batch_ring.h"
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

// Chunks travel in batches of about this many bytes: one system call per
// batch for reading and one for writing however small the chunks are, and a
// batch that stays in the cache between the cipher, the digest and the write.
constexpr std::size_t kBatchTargetBytes = 1u << 20;
// Slots of the batch ring: enough for every worker to hold a batch at a
// different step, within a memory budget for large chunks.
constexpr std::size_t kRingBudgetBytes = 6u << 20;
std::size_t ringSlots(std::size_t batchBytes) { return std::clamp<std::size_t>(kRingBudgetBytes / batchBytes, 3, 6); }
constexpr std::size_t kMaxChunksPerBatch = kBatchTargetBytes / (kSealedChunkMinimumBytes + kTagBytes);

std::size_t chunksPerBatch(std::size_t piece) { return std::max<std::size_t>(1, kBatchTargetBytes / piece); }

// Moves `total` bytes between the file (from `offset`) and a buffer where
// they lie in runs of `run` bytes, one every `stride` bytes: the plaintext
// of consecutive chunks in a batch that leaves room for each chunk's tag.
// Reading stops early only at the end of the file; returns the count moved.
enum class Direction { read, write };
std::size_t transferRuns(Direction direction, int fd, std::uint64_t offset, std::uint8_t* base, std::size_t total,
                         std::size_t run, std::size_t stride) {
  std::array<iovec, kMaxChunksPerBatch + 1> iov{};
  std::size_t done = 0;
  while (done < total) {
    int count = 0;
    for (std::size_t at = done; at < total && count < static_cast<int>(iov.size()); ++count) {
      const std::size_t within = at % run;
      const std::size_t length = std::min(run - within, total - at);
      iov[count] = {base + (at / run) * stride + within, length};
      at += length;
    }
    const auto position = static_cast<off_t>(offset + done);
    const ssize_t n = direction == Direction::read ? ::preadv(fd, iov.data(), count, position)
                                                   : ::pwritev(fd, iov.data(), count, position);
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throwErrno(errno, direction == Direction::read ? "preadv" : "pwritev");
    }
    if (n == 0) {
      if (direction == Direction::write) posix::throwErrno(EIO, "pwritev");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t readAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  return transferRuns(Direction::read, fd, offset, out, count, count == 0 ? 1 : count, 0);
}

// True when the file holds a byte at `offset`.
bool hasByteAt(int fd, std::uint64_t offset) {
  std::uint8_t probe = 0;
  return readAt(fd, offset, &probe, 1) != 0;
}

// The nonce and associated data of successive chunks, built in place so a
// chunk costs no allocation.
class ChunkLabels {
 public:
  ChunkLabels(crypto::ByteView noncePrefix, const std::string& context) : aad_(context) {
    if (noncePrefix.size() != nonce_.size() - 4) fail(Kind::invalidCiphertext);
    std::copy(noncePrefix.begin(), noncePrefix.end(), nonce_.begin());
    aad_ += '|';
    contextEnd_ = aad_.size();
    aad_.reserve(contextEnd_ + 20 + 1 + kSealedArtifactFinalChunkMark.size());
  }

  void select(std::uint64_t index, bool last) {
    if (index > 0xFFFFFFFFull) fail(Kind::invalidCiphertext);  // indexes never wrap
    for (int i = 0; i < 4; ++i) nonce_[8 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    aad_.resize(contextEnd_);
    aad_.append(digits, end);
    if (last) {
      aad_ += '|';
      aad_ += kSealedArtifactFinalChunkMark;
    }
  }

  crypto::ByteView nonce() const { return nonce_; }
  crypto::ByteView aad() const { return crypto::asBytes(aad_); }

 private:
  std::array<std::uint8_t, crypto::kAesGcmNonceSize> nonce_{};
  std::string aad_;
  std::size_t contextEnd_ = 0;
};

// One cipher and one set of chunk labels per worker of the batch ring:
// neither may be used by two threads at once.
class ChunkCiphers {
 public:
  ChunkCiphers(const crypto::Bytes& key, crypto::ByteView noncePrefix, const std::string& context) {
    for (std::size_t i = 0; i < SealedBatchRing::kMaxWorkers; ++i)
      workers_.push_back({crypto::AesGcm(key), ChunkLabels(noncePrefix, context)});
  }

  void seal(std::size_t worker, std::uint64_t index, bool last, crypto::ByteView plaintext,
            std::span<std::uint8_t> out) {
    apply(worker, index, last, [&](crypto::AesGcm& cipher, const ChunkLabels& labels) {
      cipher.sealChunkInto(labels.nonce(), plaintext, labels.aad(), out);
    });
  }
  void open(std::size_t worker, std::uint64_t index, bool last, crypto::ByteView sealed,
            std::span<std::uint8_t> out) {
    apply(worker, index, last, [&](crypto::AesGcm& cipher, const ChunkLabels& labels) {
      cipher.openChunkInto(labels.nonce(), sealed, labels.aad(), out);
    });
  }

 private:
  struct Worker {
    crypto::AesGcm cipher;
    ChunkLabels labels;
  };
  template <typename Operation>
  void apply(std::size_t worker, std::uint64_t index, bool last, Operation&& operation) {
    auto& w = workers_.at(worker);
    w.labels.select(index, last);
    try {
      operation(w.cipher, w.labels);
    } catch (const crypto::CryptoError&) {
      fail(Kind::invalidCiphertext);
    }
  }
  std::vector<Worker> workers_;
};

// A ciphertext in a memory file sealed against writing, shrinking and
// growing is read through a mapping: its pages can neither change nor go
// away under the readers, and no copy is made (the digest, which pulls each
// page in first, runs on its own while the cipher finds the page cached).
// Any other file is read with preadv: a process that can shrink it would
// fault a mapping's reader.
class SealedMapping {
 public:
  static SealedMapping of(int fd, std::uint64_t size) {
    SealedMapping mapping;
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (size == 0 || seals < 0 || (seals & kSeals) != kSeals) return mapping;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return mapping;  // read instead
    mapping.data_ = static_cast<const std::uint8_t*>(at);
    mapping.size_ = size;
    return mapping;
  }
  SealedMapping() = default;
  SealedMapping(SealedMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SealedMapping& operator=(SealedMapping&&) = delete;
  ~SealedMapping() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  explicit operator bool() const { return data_ != nullptr; }
  const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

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
    if (armed && !path.empty()) ::unlink(path.c_str());
  }
};

// A private output file that has no name until keep(): a failure, or a
// crash, leaves nothing behind. It lives in `directory` or, while that does
// not exist yet, in its nearest existing parent (the same file system), so
// a refused input creates no directory either. Where the file system has no
// unnamed files, a named one is created in `directory` and removed unless kept.
class UnnamedOutput {
 public:
  explicit UnnamedOutput(fs::path directory) : directory_(std::move(directory)) {
    fs::path at = directory_;
    std::error_code ec;
    while (!at.empty() && !fs::is_directory(at, ec) && at != at.parent_path()) at = at.parent_path();
    fd_.reset(::open(at.empty() ? "." : at.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd_) {
      auto [path, fd] = privateTemporaryFile(directory_, "tv-sealed-plain");
      named_.path = std::move(path);
      fd_ = std::move(fd);
    }
  }
  int fd() const { return fd_.get(); }

  fs::path keep(const char* prefix) {
    if (!named_.path.empty()) {
      if (fd_.close() != 0) posix::throwErrno(EIO, "close");
      named_.armed = false;
      return named_.path;
    }
    fs::create_directories(directory_);
    const fs::path path = directory_ / (std::string(prefix) + "-" + Uuid::random().uppercase());
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
      posix::throwErrno(errno, "linkat");
    if (fd_.close() != 0) {
      ::unlink(path.c_str());
      posix::throwErrno(EIO, "close");
    }
    return path;
  }

 private:
  fs::path directory_;
  posix::UniqueFd fd_;
  RemoveOnFailure named_{{}, true};
};

}  // namespace

SealedArtifactCryptographyError::SealedArtifactCryptographyError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), kindName(kind)), kind_(kind) {}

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
  ChunkLabels labels(crypto::Bytes(8), context);
  labels.select(index, last);
  const crypto::ByteView aad = labels.aad();
  return crypto::Bytes(aad.begin(), aad.end());
}

crypto::Bytes SealedArtifactCryptography::chunkNonce(crypto::ByteView noncePrefix, std::uint64_t index) {
  ChunkLabels labels(noncePrefix, {});
  labels.select(index, false);
  const crypto::ByteView nonce = labels.nonce();
  return crypto::Bytes(nonce.begin(), nonce.end());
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
  const auto size = static_cast<std::uint64_t>(regularFileSize(plaintextFd));
  const auto chunk = static_cast<std::size_t>(chunkBytes);
  const std::uint64_t chunks = size == 0 ? 1 : (size + chunk - 1) / chunk;
  const std::int64_t total = static_cast<std::int64_t>(size + chunks * kTagBytes);
  if (total > maximumCiphertextBytes) fail(Kind::outputTooLarge);
  const crypto::Bytes artifactID = randomData(16);
  const crypto::Bytes noncePrefix = randomData(8);
  SealedArtifactCryptography::checkContext(taskDEK, taskID, role, attempt);
  const std::string context = SealedArtifactCryptography::artifactContext(taskID, role, attempt);
  ChunkCiphers ciphers(SealedArtifactCryptography::artifactKey(taskDEK, artifactID, context), noncePrefix, context);
  auto [path, out] = privateTemporaryFile(directory, "tv-sealed-cipher");
  RemoveOnFailure cleanup{path};

  // Each chunk's plaintext is read to where its ciphertext goes, with room
  // for its tag after it, and sealed in place: a sealed batch is one run of
  // bytes for the digest and the write, which both read it at once. A sealed
  // memory file is read too, not mapped: the copy leaves the batch in the
  // cache for the cipher, while sealing from a mapping stalls the cipher on
  // every cold page and, on two processors, runs slower.
  const std::size_t piece = chunk + kTagBytes;
  const std::size_t perBatch = chunksPerBatch(piece);
  const std::uint64_t batchPlain = static_cast<std::uint64_t>(perBatch) * chunk;
  const std::uint64_t batches = std::max<std::uint64_t>(1, (size + batchPlain - 1) / batchPlain);
  auto seal = [&](SealedBatchRing::Batch& batch, std::size_t worker) {
    const std::uint64_t offset = batch.sequence * batchPlain;
    const auto plain = static_cast<std::size_t>(std::min<std::uint64_t>(batchPlain, size - offset));
    if (transferRuns(Direction::read, plaintextFd, offset, batch.storage.data(), plain, chunk, piece) != plain)
      posix::throwErrno(EIO, "the plaintext changed while it was sealed");
    const std::size_t count = plain == 0 ? 1 : (plain + chunk - 1) / chunk;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t plainSize = std::min(chunk, plain - i * chunk);
      const std::uint64_t index = batch.sequence * perBatch + i;
      std::uint8_t* at = batch.storage.data() + i * piece;
      ciphers.seal(worker, index, index + 1 == chunks, crypto::ByteView(at, plainSize),
                   std::span(at, plainSize + kTagBytes));
      batch.size = i * piece + plainSize + kTagBytes;
    }
  };
  crypto::Sha256 digest;
  // The worker that seals a batch writes it while the batch is still in its
  // cache; the digest, the one chain in order, reads it on whichever worker
  // is free.
  auto sealAndWrite = [&, fd = out.get()](SealedBatchRing::Batch& batch, std::size_t worker) {
    seal(batch, worker);
    transferRuns(Direction::write, fd, batch.sequence * perBatch * piece, batch.storage.data(), batch.size, batch.size,
                 0);
  };
  SealedBatchRing::run(batches, ringSlots(perBatch * piece), perBatch * piece,
                       {{sealAndWrite, {}},
                        {[&digest](SealedBatchRing::Batch& batch, std::size_t) {
                           digest.update(crypto::ByteView(batch.storage.data(), batch.size));
                         },
                         0, true}});
  // Sealed to the size found at the start: a file that grew since would
  // lose its end without a word.
  if (hasByteAt(plaintextFd, size)) posix::throwErrno(EIO, "the plaintext changed while it was sealed");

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
                                                 std::optional<std::int64_t> attempt, const fs::path& directory,
                                                 const std::function<void(int)>& afterDigest) {
  descriptor.validate();
  if (descriptor.ciphertextBytes < kTagBytes || regularFileSize(ciphertextFd) != descriptor.ciphertextBytes)
    fail(Kind::invalidCiphertext);
  SealedArtifactCryptography::checkContext(taskDEK, taskID, role, attempt);
  const std::string context = SealedArtifactCryptography::artifactContext(taskID, role, attempt);
  const crypto::Bytes artifactID = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.artifactIDB64, 16);
  const crypto::Bytes noncePrefix = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.noncePrefixB64, 8);
  ChunkCiphers ciphers(SealedArtifactCryptography::artifactKey(taskDEK, artifactID, context), noncePrefix, context);
  const auto size = static_cast<std::uint64_t>(descriptor.ciphertextBytes);
  const SealedMapping mapped = SealedMapping::of(ciphertextFd, size);

  // One pass over the file: each batch is hashed and its chunks opened,
  // then the plaintext is written, skipping the tags. The bytes hashed are
  // the bytes opened: a batch read from a file is opened in place only
  // once it is hashed; a mapped one lies in a memory file sealed against
  // every change, so both read its pages at once. The plaintext goes to an
  // unnamed file that is named only once the digest and every tag have
  // passed, so nothing is kept from a file that does not match its
  // descriptor.
  UnnamedOutput out(directory);
  const auto piece = static_cast<std::size_t>(descriptor.chunkBytes + kTagBytes);
  const auto chunk = static_cast<std::size_t>(descriptor.chunkBytes);
  const std::size_t perBatch = chunksPerBatch(piece);
  const std::size_t batchBytes = perBatch * piece;
  const std::uint64_t batches = (size + batchBytes - 1) / batchBytes;
  auto sealedBytes = [&](const SealedBatchRing::Batch& batch) {
    const std::uint64_t offset = batch.sequence * batchBytes;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(batchBytes, size - offset));
    return crypto::ByteView(mapped ? mapped.data() + offset : batch.storage.data(), n);
  };
  auto read = [&](SealedBatchRing::Batch& batch, std::size_t) {
    const crypto::ByteView want = sealedBytes(batch);
    if (readAt(ciphertextFd, batch.sequence * batchBytes, batch.storage.data(), want.size()) != want.size())
      fail(Kind::invalidCiphertext);
  };
  crypto::Sha256 digest;
  auto hash = [&](SealedBatchRing::Batch& batch, std::size_t) { digest.update(sealedBytes(batch)); };
  auto openAndWrite = [&, fd = out.fd()](SealedBatchRing::Batch& batch, std::size_t worker) {
    const crypto::ByteView sealed = sealedBytes(batch);
    std::size_t plain = 0;
    for (std::size_t at = 0; at < sealed.size(); at += piece) {
      const std::size_t n = std::min(piece, sealed.size() - at);
      if (n < static_cast<std::size_t>(kTagBytes)) fail(Kind::invalidCiphertext);
      const std::uint64_t index = batch.sequence * perBatch + at / piece;
      ciphers.open(worker, index, batch.last && at + n == sealed.size(), sealed.subspan(at, n),
                   std::span(batch.storage.data() + at, n - kTagBytes));
      plain = at / piece * chunk + n - kTagBytes;
    }
    transferRuns(Direction::write, fd, batch.sequence * perBatch * chunk, batch.storage.data(), plain, chunk, piece);
  };
  if (mapped) {
    SealedBatchRing::run(batches, ringSlots(batchBytes), batchBytes, {{hash, {}, true}, {openAndWrite, {}}});
  } else {
    // Driven by the signed byte count, not by whatever the file holds now.
    SealedBatchRing::run(batches, ringSlots(batchBytes), batchBytes, {{read, {}}, {hash, 0, true}, {openAndWrite, 1}});
    if (hasByteAt(ciphertextFd, size)) fail(Kind::invalidCiphertext);
  }
  if (crypto::toHex(digest.finish()) != descriptor.ciphertextSHA256) fail(Kind::invalidCiphertext);
  if (afterDigest) {
    // The file must still be the one that was read when the result is kept.
    afterDigest(ciphertextFd);
    if (regularFileSize(ciphertextFd) != descriptor.ciphertextBytes || hasByteAt(ciphertextFd, size))
      fail(Kind::invalidCiphertext);
  }
  return out.keep("tv-sealed-plain");
}

}  // namespace tolvane
