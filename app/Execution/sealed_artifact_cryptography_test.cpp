/*
 * Checks sealing and opening of artifacts in two forms: one chunk held in memory, and files cut
 * into many chunks. The fixture supplies a scratch folder and a random task key, and helpers turn
 * byte strings into descriptors the file functions can read. For the file form the test sealer
 * plays the other party, so what one side writes is opened by the other. Refusals run inside
 * failure(), which turns the thrown error into a Kind to compare. Tests of tampering then look at
 * the output folder, since a refused artifact must leave nothing there.
 */
#include "app/Execution/sealed_artifact_cryptography.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/posix/unique_fd.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace sealed_artifact_cryptography_test {

namespace fs = std::filesystem;
using Role = SealedArtifactCryptography::Role;
using Kind = SealedArtifactCryptographyError::Kind;

// Gives the kind of the error the action threw, or nullopt when it returned normally, so an
// expected refusal that does not happen shows up as a mismatch. Exceptions of other types pass
// through and fail the test.
std::optional<Kind> failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const SealedArtifactCryptographyError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so the key and the scratch folder are not carried
// from one test to the next. Within a test, writing the same name again replaces the earlier file.
class SealedArtifactCryptographyTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"sealed"};
  crypto::Bytes dek_ = crypto::randomBytes(32);

  fs::path writeFile(const std::string& name, const crypto::Bytes& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before a caller opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  static crypto::Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  posix::UniqueFd openRead(const fs::path& path) { return posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  // A folder that was never created holds no files.
  std::size_t filesIn(const fs::path& folder) {
    std::size_t count = 0;
    // directory_iterator throws on a missing folder, so this check has to come first.
    if (!fs::exists(folder)) return 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
  }

  // `bytes` as the service may get them: a plain file, a memory file with
  // every seal (read through a mapping) or one that can still shrink (read).
  enum class Source { file, sealedMemory, shrinkableMemory };
  posix::UniqueFd source(Source kind, const crypto::Bytes& bytes) {
    if (kind == Source::file) return openRead(writeFile("source", bytes));
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
    posix::UniqueFd memfd(::memfd_create("sealed-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The bytes go in before the seals, because F_SEAL_WRITE blocks later writes. This write also
    // leaves the descriptor's offset at the end, so a reader has to start from offset 0 by itself.
    EXPECT_EQ(::write(memfd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The two memory kinds differ in F_SEAL_SHRINK alone. A mapping of a file that can shrink may
    // fault when pages past the new end are touched, which is why that kind is to be read instead.
    const int seals = kind == Source::sealedMemory ? F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE : F_SEAL_GROW | F_SEAL_WRITE;
    EXPECT_EQ(::fcntl(memfd.get(), F_ADD_SEALS, seals), 0);
    return memfd;
  }

  // Encrypts as the coordinator would and decrypts through the service's file path.
  fs::path roundTripInput(const crypto::Bytes& plaintext, std::int64_t chunk) {
    // Filled in by encryptChunked and then handed to decrypt, so both steps must use the same
    // task, role and chunk size.
    SealedArtifactDescriptor descriptor;
    const auto ciphertext =
        testing::encryptChunked(plaintext, dek_, "task-1", Role::input, std::nullopt, chunk, descriptor);
    auto fd = openRead(writeFile("cipher", ciphertext));
    return SealedArtifactFileCryptography::decrypt(fd.get(), descriptor, dek_, "task-1", Role::input, std::nullopt,
                                                   dir_ / "out");
  }
};

TEST_F(SealedArtifactCryptographyTest, SingleChunkRoundTripAndBounds) {
  const crypto::Bytes plain = crypto::toBytes("sealed result");
  auto sealed = SealedArtifactCryptography::encryptSingleChunk(plain, 1 << 20, 4096, dek_, "task-1", Role::output, 2);
  // One 16-byte tag is added: 13 bytes of plaintext become 29.
  EXPECT_EQ(sealed.bytes.size(), plain.size() + 16);
  EXPECT_EQ(SealedArtifactCryptography::decryptSingleChunk(sealed.bytes, sealed.descriptor, dek_, "task-1",
                                                           Role::output, 2),
            plain);
  // Everything matches but the attempt, 3 instead of 2. The attempt is bound into the associated
  // data, so the tag no longer fits.
  EXPECT_EQ(failure([&] {
              SealedArtifactCryptography::decryptSingleChunk(sealed.bytes, sealed.descriptor, dek_, "task-1",
                                                             Role::output, 3);
            }),
            Kind::invalidCiphertext);
  // One byte more than the 4096-byte chunk; the single-chunk form refuses it and does not split
  // it.
  EXPECT_EQ(failure([&] {
              SealedArtifactCryptography::encryptSingleChunk(crypto::Bytes(4097), 1 << 20, 4096, dek_, "t", Role::output, 1);
            }),
            Kind::invalidCiphertext);
  // The limit counts the tag too: 13 + 15 = 28 is one byte short of the 29 needed.
  EXPECT_EQ(failure([&] {
              SealedArtifactCryptography::encryptSingleChunk(plain, plain.size() + 15, 4096, dek_, "t", Role::output, 1);
            }),
            Kind::outputTooLarge);
  // 4095 is one below the chunk size accepted above, and 16'777'217 is one above 2^24.
  for (std::int64_t chunk : {4095LL, 16'777'217LL}) {
    EXPECT_EQ(failure([&] {
                SealedArtifactCryptography::encryptSingleChunk(plain, 1 << 20, chunk, dek_, "t", Role::output, 1);
              }),
              Kind::invalidCiphertext);
  }
  // The same inputs sealed twice must differ in both ciphertext and artifact id, since the key is
  // derived for each artifact.
  auto again = SealedArtifactCryptography::encryptSingleChunk(plain, 1 << 20, 4096, dek_, "task-1", Role::output, 2);
  EXPECT_NE(again.bytes, sealed.bytes);
  EXPECT_NE(again.descriptor.artifactIDB64, sealed.descriptor.artifactIDB64);
}

TEST_F(SealedArtifactCryptographyTest, RoleAndAttemptMustFit) {
  const crypto::Bytes plain = crypto::toBytes("x");
  // An output needs an attempt: a missing one, zero and 1'000'001 are all refused.
  for (auto attempt : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{1'000'001}}) {
    EXPECT_EQ(failure([&] {
                SealedArtifactCryptography::encryptSingleChunk(plain, 1 << 20, 4096, dek_, "t", Role::output, attempt);
              }),
              Kind::invalidTaskKey);
  }
  // An input carries no attempt, so even the otherwise valid 1 is refused.
  EXPECT_EQ(failure([&] {
              SealedArtifactCryptography::encryptSingleChunk(plain, 1 << 20, 4096, dek_, "t", Role::input, 1);
            }),
            Kind::invalidTaskKey);
  // Role and attempt fit here, which leaves the 31-byte key as the reason for the refusal.
  EXPECT_EQ(failure([&] {
              SealedArtifactCryptography::encryptSingleChunk(plain, 1 << 20, 4096, crypto::Bytes(31), "t", Role::input,
                                                             std::nullopt);
            }),
            Kind::invalidTaskKey);
}

TEST_F(SealedArtifactCryptographyTest, FileEncryptionChunksAndOpensAsTheCoordinatorWould) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{8192}, std::size_t{10'000}}) {
    const crypto::Bytes plain = crypto::randomBytes(size);
    auto in = openRead(writeFile("plain", plain));
    const auto result = SealedArtifactFileCryptography::encrypt(in.get(), 1 << 24, 4096, dek_, "task-1", Role::output,
                                                                7, dir_ / "out");
    const crypto::Bytes cipher = readFile(result.url);
    // Rounds up to whole chunks, except that an empty plaintext still takes one. So 0 bytes give a
    // 16-byte file, 8192 give two chunks and 8224 bytes, and 10'000 give three chunks and 10'048
    // bytes.
    const std::size_t chunks = size == 0 ? 1 : (size + 4095) / 4096;
    EXPECT_EQ(cipher.size(), size + 16 * chunks) << size;
    EXPECT_EQ(result.descriptor.ciphertextSHA256, crypto::sha256Hex(cipher));
    testing::TestSealer sealer(crypto::P256PrivateKey::generate().publicKey());
    EXPECT_EQ(sealer.decryptOutput(cipher, result.descriptor, dek_, "task-1", 7), plain) << size;
    struct stat st {};
    ::stat(result.url.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(result.url);
  }
}

// Files of several batches, ending inside a batch, just after one and at
// its very end (where the final mark falls on a batch's last chunk), from
// each kind of source, both ways; a flipped byte in the last batch of a
// mapped ciphertext is refused like a read one.
TEST_F(SealedArtifactCryptographyTest, ManyBatchesFromEveryKindOfSourceRoundTrip) {
  constexpr std::size_t kChunk = 4096;
  // Plaintext in as many whole sealed chunks as fit in 1 MiB: 1'048'576 / 4112 is 255, times 4096
  // makes 1'044'480 bytes. Because 255 is odd, the half batch below also ends inside a chunk, with
  // 2048 bytes in the last one.
  const std::size_t batchPlain = ((1u << 20) / (kChunk + 16)) * kChunk;
  testing::TestSealer sealer(crypto::P256PrivateKey::generate().publicKey());
  for (const std::size_t size : {3 * batchPlain, 3 * batchPlain + 1, 2 * batchPlain + batchPlain / 2}) {
    const crypto::Bytes plain = crypto::randomBytes(size);
    SealedArtifactDescriptor descriptor;
    const crypto::Bytes cipher =
        testing::encryptChunked(plain, dek_, "task-1", Role::input, std::nullopt, kChunk, descriptor);
    for (const Source kind : {Source::file, Source::sealedMemory, Source::shrinkableMemory}) {
      const std::string label = std::to_string(size) + " bytes from source " + std::to_string(static_cast<int>(kind));
      auto in = source(kind, plain);
      const auto sealed = SealedArtifactFileCryptography::encrypt(in.get(), 1 << 26, kChunk, dek_, "task-1",
                                                                  Role::output, 2, dir_ / "out");
      const crypto::Bytes sealedBytes = readFile(sealed.url);
      EXPECT_EQ(sealed.descriptor.ciphertextSHA256, crypto::sha256Hex(sealedBytes)) << label;
      EXPECT_EQ(sealer.decryptOutput(sealedBytes, sealed.descriptor, dek_, "task-1", 2), plain) << label;
      fs::remove(sealed.url);

      auto cipherIn = source(kind, cipher);
      const fs::path opened = SealedArtifactFileCryptography::decrypt(cipherIn.get(), descriptor, dek_, "task-1",
                                                                      Role::input, std::nullopt, dir_ / "out");
      EXPECT_EQ(readFile(opened), plain) << label;
      fs::remove(opened);
    }
    crypto::Bytes flipped = cipher;
    // With a full or half last chunk this byte lies in that chunk. For the size one over a batch
    // the last sealed chunk is only 17 bytes long, so the flip lands in the chunk before it.
    flipped[cipher.size() - 20] ^= 1;
    // The digest is made to match the changed bytes, so the refusal has to come from a chunk's
    // tag.
    descriptor.ciphertextSHA256 = crypto::sha256Hex(flipped);
    auto mapped = source(Source::sealedMemory, flipped);
    EXPECT_EQ(failure([&] {
                SealedArtifactFileCryptography::decrypt(mapped.get(), descriptor, dek_, "task-1", Role::input,
                                                        std::nullopt, dir_ / "refused");
              }),
              Kind::invalidCiphertext)
        << size;
    EXPECT_FALSE(fs::exists(dir_ / "refused"));
  }
  // The loop removed each finished file, so anything still here would be a leftover working file.
  EXPECT_EQ(filesIn(dir_ / "out"), 0u);
}

TEST_F(SealedArtifactCryptographyTest, OutputOverTheLimitLeavesNoFile) {
  auto in = openRead(writeFile("plain", crypto::Bytes(5000, 7)));
  EXPECT_EQ(failure([&] {
              // 5000 bytes take two chunks and so 32 bytes of tags; the limit of 5031 is one short
              // of 5032.
              SealedArtifactFileCryptography::encrypt(in.get(), 5000 + 32 - 1, 4096, dek_, "t", Role::output, 1,
                                                      dir_ / "out");
            }),
            Kind::outputTooLarge);
  EXPECT_EQ(filesIn(dir_ / "out"), 0u);
}

TEST_F(SealedArtifactCryptographyTest, InputFileRoundTrips) {
  // An empty input, one ending exactly on a chunk boundary, and one with 808 bytes in a third
  // chunk.
  for (std::size_t size : {std::size_t{0}, std::size_t{8192}, std::size_t{9000}}) {
    const crypto::Bytes plain = crypto::randomBytes(size);
    EXPECT_EQ(readFile(roundTripInput(plain, 4096)), plain) << size;
  }
}

TEST_F(SealedArtifactCryptographyTest, TamperingIsRefused) {
  const crypto::Bytes plain = crypto::randomBytes(3 * 4096 + 10);
  SealedArtifactDescriptor descriptor;
  const crypto::Bytes cipher =
      testing::encryptChunked(plain, dek_, "task-1", Role::input, std::nullopt, 4096, descriptor);
  const std::size_t piece = 4096 + 16;
  // Size and digest are rewritten to fit the altered bytes, so those checks pass and the chunk
  // tags must catch the change. The descriptor is taken by value, which keeps the original intact
  // for the digest case at the end.
  auto decryptWith = [&](crypto::Bytes bytes, SealedArtifactDescriptor d) {
    d.ciphertextBytes = static_cast<std::int64_t>(bytes.size());
    d.ciphertextSHA256 = crypto::sha256Hex(bytes);
    auto fd = openRead(writeFile("tampered", bytes));
    return failure([&] {
      SealedArtifactFileCryptography::decrypt(fd.get(), d, dek_, "task-1", Role::input, std::nullopt, dir_ / "out");
    });
  };
  crypto::Bytes flipped = cipher;
  // Sealed chunks are 4112 bytes long, so offset 5000 is in the second one.
  flipped[5000] ^= 1;
  EXPECT_EQ(decryptWith(flipped, descriptor), Kind::invalidCiphertext);
  crypto::Bytes swapped = cipher;
  // Both chunks are full and unaltered, merely in each other's place; the chunk index in nonce and
  // associated data gives them away.
  std::swap_ranges(swapped.begin(), swapped.begin() + piece, swapped.begin() + piece);
  EXPECT_EQ(decryptWith(swapped, descriptor), Kind::invalidCiphertext);
  // Drops the fourth chunk, 26 bytes long. The third is now last but was sealed without the final
  // mark.
  const crypto::Bytes withoutLast(cipher.begin(), cipher.begin() + 3 * piece);
  EXPECT_EQ(decryptWith(withoutLast, descriptor), Kind::invalidCiphertext) << "a cut at a chunk boundary";
  EXPECT_EQ(filesIn(dir_ / "out"), 0u) << "no plaintext is left behind";
  EXPECT_FALSE(fs::exists(dir_ / "out")) << "the plaintext is named, and its folder made, only once it passed";

  // One flipped byte against the signed digest fails before any plaintext file exists.
  auto fd = openRead(writeFile("flipped", flipped));
  EXPECT_EQ(failure([&] {
              SealedArtifactFileCryptography::decrypt(fd.get(), descriptor, dek_, "task-1", Role::input, std::nullopt,
                                                      dir_ / "out2");
            }),
            Kind::invalidCiphertext);
  EXPECT_FALSE(fs::exists(dir_ / "out2"));
}

TEST_F(SealedArtifactCryptographyTest, FileChangedAfterHashingIsRefused) {
  const crypto::Bytes plain = crypto::randomBytes(2 * 4096 + 5);
  SealedArtifactDescriptor descriptor;
  const crypto::Bytes cipher =
      testing::encryptChunked(plain, dek_, "task-1", Role::input, std::nullopt, 4096, descriptor);
  const fs::path path = writeFile("cipher", cipher);
  // Both changes act through the path on the same file that is already open, after its digest has
  // passed. The first leaves the last chunk 10 bytes short. The second leaves every sealed byte as
  // it was and adds 8 more, so it is caught only by checking that the file ends where the
  // descriptor says.
  for (auto change : std::vector<std::function<void(int)>>{
           [&](int) { ::truncate(path.c_str(), static_cast<off_t>(cipher.size() - 10)); },
           [&](int) { std::ofstream(path, std::ios::app) << "trailing"; }}) {
    // Restores the full ciphertext, as the previous round's change altered the file in place.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(cipher.data()), cipher.size());
    auto fd = openRead(path);
    EXPECT_EQ(failure([&] {
                SealedArtifactFileCryptography::decrypt(fd.get(), descriptor, dek_, "task-1", Role::input,
                                                        std::nullopt, dir_ / "out", change);
              }),
              Kind::invalidCiphertext);
  }
  EXPECT_EQ(filesIn(dir_ / "out"), 0u);
}

}  // namespace sealed_artifact_cryptography_test
}  // namespace tolvane
