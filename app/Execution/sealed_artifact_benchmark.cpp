#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include "app/Execution/sealed_artifact_cryptography.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"
#include "platform/posix/unique_fd.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

constexpr std::size_t kBytes = 64 << 20;
constexpr std::int64_t kChunk = 1 << 20;

struct Fixture {
  testing::TempDir dir{"bench-sealed"};
  crypto::Bytes dek = crypto::randomBytes(32);
  std::filesystem::path plain = dir / "plain";
  Fixture() {
    const crypto::Bytes data = crypto::randomBytes(kBytes);
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The bare cipher over the same data in the same chunk size: the ceiling.
void BM_PlainAesGcmLoop(benchmark::State& state) {
  crypto::Bytes data = crypto::randomBytes(kChunk);
  crypto::Bytes out(kChunk + 16);
  crypto::AesGcm cipher(fixture().dek);
  const crypto::Bytes nonce(12, 1);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kBytes; done += kChunk) cipher.sealChunkInto(nonce, data, {}, out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_SealedFileEncrypt(benchmark::State& state) {
  for (auto _ : state) {
    posix::UniqueFd in(::open(fixture().plain.c_str(), O_RDONLY | O_CLOEXEC));
    auto result = SealedArtifactFileCryptography::encrypt(in.get(), 1LL << 34, kChunk, fixture().dek, "bench",
                                                          SealedArtifactCryptography::Role::output, 1,
                                                          fixture().dir / "out");
    std::filesystem::remove(result.url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_SealedFileDecrypt(benchmark::State& state) {
  posix::UniqueFd in(::open(fixture().plain.c_str(), O_RDONLY | O_CLOEXEC));
  // Outputs and inputs share the format; decrypt an output with its role.
  auto sealed = SealedArtifactFileCryptography::encrypt(in.get(), 1LL << 34, kChunk, fixture().dek, "bench",
                                                        SealedArtifactCryptography::Role::output, 1,
                                                        fixture().dir / "sealed");
  for (auto _ : state) {
    posix::UniqueFd cipher(::open(sealed.url.c_str(), O_RDONLY | O_CLOEXEC));
    auto plain = SealedArtifactFileCryptography::decrypt(cipher.get(), sealed.descriptor, fixture().dek, "bench",
                                                         SealedArtifactCryptography::Role::output, 1,
                                                         fixture().dir / "plain-out");
    std::filesystem::remove(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_PlainAesGcmLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedFileEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedFileDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
