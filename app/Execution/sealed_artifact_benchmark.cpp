// Sealed file encryption and decryption of 64 MiB against the primitives they
// are built from, timed in the same iterations so that load on a shared
// machine weighs on both alike:
//   ratio_to_aes_gcm       the plain AES-256-GCM loop over the same bytes;
//   ratio_to_sha_plus_aes  one AES-GCM pass plus one SHA-256 pass over them,
//                          the least work either direction must do (the
//                          descriptor carries the ciphertext's digest);
//   ratio_to_sha256        (encryption) one SHA-256 pass alone: the digest
//                          of the ciphertext is one sequential pass that
//                          overlaps the cipher on another core, so where
//                          SHA-256 is slower than AES-GCM it is the ceiling
//                          and ratio_to_aes_gcm cannot pass sha256/aes_gcm.
//   ratio_to_file_write    writing the same byte count into a fresh file in
//                          the output directory: every output page must be
//                          taken by the file system, and where that is slower
//                          than the cipher (tmpfs on a busy machine) it, not
//                          the cryptography, sets the pace.
// cpu_per_wall is the process CPU time over the wall time of the sealed path
// (its digest and writing overlap the cipher on helper threads);
// steal_per_wall the processor time the hypervisor took from the CPUs the
// benchmark may use in that time (on a shared host it swings the ratios).
// Files live on a memory-backed file system; decryption also runs with its
// ciphertext and output on the disk file system of the temporary directory
// (disk:1), as the service's are, where the page cache moves pages faster
// than tmpfs does here. Encryption
// ends with fsync, so on disk it would time the disk. The input is a plain
// file or a sealed memory file (sealed:1; a sealed ciphertext is read
// through a mapping, a sealed plaintext with preadv), as the service gets
// both. Every row reads its input from memory and writes fresh pages, so the
// ratios also move with the memory bandwidth other cores of the host use.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/mman.h>

#include <sched.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/Execution/sealed_artifact_cryptography.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/posix/unique_fd.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

constexpr std::size_t kBytes = 64 << 20;
constexpr std::int64_t kChunk = 1 << 20;
using Role = SealedArtifactCryptography::Role;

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

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Steal time of the CPUs this process may run on, in seconds.
double stolenSeconds() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  std::ifstream stat("/proc/stat");
  double ticks = 0;
  for (std::string line; std::getline(stat, line);) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &allowed)) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    double value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
      if (i == 7) ticks += value;  // user nice system idle iowait irq softirq steal
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The input to time: the file itself, or a copy of it in a memory file
// sealed against any change.
posix::UniqueFd openInput(const std::filesystem::path& path, bool sealed) {
  posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!sealed) return file;
  posix::UniqueFd memfd(::memfd_create("bench-sealed-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  std::vector<char> bytes(std::filesystem::file_size(path));
  // Both calls may move fewer bytes than asked (a signal, memory pressure).
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(memfd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  return memfd;
}

// The bare primitives over kBytes in the sealed path's chunk size.
struct Primitives {
  crypto::Bytes data = crypto::randomBytes(kChunk);
  crypto::Bytes out = crypto::Bytes(kChunk + 16);
  crypto::AesGcm cipher{fixture().dek};
  crypto::Bytes nonce = crypto::Bytes(12, 1);

  double aesSeconds() {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < kBytes; done += kChunk) cipher.sealChunkInto(nonce, data, {}, out);
    benchmark::ClobberMemory();
    return seconds(std::chrono::steady_clock::now() - start);
  }
  // Writing kBytes into a fresh file in `directory`: the page cache (or
  // tmpfs) must take every output page, whatever the cipher does.
  double fileWriteSeconds(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "primitive-write";
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < kBytes; done += kChunk) {
      if (::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(done)) != kChunk) break;
    }
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    std::filesystem::remove(path);
    return elapsed;
  }
  double sha256Seconds() {
    const auto start = std::chrono::steady_clock::now();
    crypto::Sha256 digest;
    for (std::size_t done = 0; done < kBytes; done += kChunk) digest.update(out);
    benchmark::DoNotOptimize(digest.finish());
    return seconds(std::chrono::steady_clock::now() - start);
  }
};

struct Timings {
  double sealed = 0, cpu = 0, steal = 0, aes = 0, sha = 0, fileWrite = 0;
  bool digestOverlapsCipher = false;
  void report(benchmark::State& state) const {
    state.counters["ratio_to_aes_gcm"] = aes / sealed;
    state.counters["ratio_to_sha_plus_aes"] = (aes + sha) / sealed;
    if (digestOverlapsCipher) state.counters["ratio_to_sha256"] = sha / sealed;
    state.counters["ratio_to_file_write"] = fileWrite / sealed;
    state.counters["file_write_MB_per_s"] = static_cast<double>(state.iterations() * kBytes) / fileWrite / 1e6;
    state.counters["cpu_per_wall"] = cpu / sealed;
    state.counters["steal_per_wall"] = steal / sealed;
    state.counters["aes_gcm_MB_per_s"] = static_cast<double>(state.iterations() * kBytes) / aes / 1e6;
    state.counters["sha256_MB_per_s"] = static_cast<double>(state.iterations() * kBytes) / sha / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  }
};

// Times one run of `body` and, right after it, the primitives.
template <typename Body>
void timeIteration(benchmark::State& state, Timings& timings, Primitives& primitives,
                   const std::filesystem::path& outputDir, Body&& body) {
  const double cpuBefore = processCpuSeconds();
  const double stolenBefore = stolenSeconds();
  const auto start = std::chrono::steady_clock::now();
  body();
  const double elapsed = seconds(std::chrono::steady_clock::now() - start);
  timings.cpu += processCpuSeconds() - cpuBefore;
  timings.steal += stolenSeconds() - stolenBefore;
  timings.sealed += elapsed;
  state.SetIterationTime(elapsed);
  timings.aes += primitives.aesSeconds();
  timings.sha += primitives.sha256Seconds();
  timings.fileWrite += primitives.fileWriteSeconds(outputDir);
}

void BM_PlainAesGcmLoop(benchmark::State& state) {
  Primitives primitives;
  for (auto _ : state) state.SetIterationTime(primitives.aesSeconds());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_PlainSha256Loop(benchmark::State& state) {
  Primitives primitives;
  for (auto _ : state) state.SetIterationTime(primitives.sha256Seconds());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_SealedFileEncrypt(benchmark::State& state) {
  Primitives primitives;
  Timings timings{.digestOverlapsCipher = true};
  const posix::UniqueFd in = openInput(fixture().plain, state.range(0) == 1);
  if (!in) state.SkipWithError("no sealed memory file");
  for (auto _ : state) {
    std::filesystem::path result;
    timeIteration(state, timings, primitives, fixture().dir / "out", [&] {
      result = SealedArtifactFileCryptography::encrypt(in.get(), 1LL << 34, kChunk, fixture().dek, "bench",
                                                       Role::output, 1, fixture().dir / "out")
                   .url;
    });
    std::filesystem::remove(result);  // the caller's clean-up, not the path's
  }
  timings.report(state);
}

// A directory on the file system of the system's temporary directory.
struct DiskDir {
  std::filesystem::path path;
  DiskDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-sealed-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~DiskDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

void BM_SealedFileDecrypt(benchmark::State& state) {
  DiskDir disk;
  const std::filesystem::path base = state.range(0) == 1 ? disk.path : fixture().dir.path();
  const std::filesystem::path outputDir = base / "plain-out";
  const bool sealedInput = state.range(1) == 1;
  if (disk.path.empty()) state.SkipWithError("no temporary directory");
  posix::UniqueFd in(::open(fixture().plain.c_str(), O_RDONLY | O_CLOEXEC));
  // Outputs and inputs share the format; decrypt an output with its role.
  auto sealed = SealedArtifactFileCryptography::encrypt(in.get(), 1LL << 34, kChunk, fixture().dek, "bench",
                                                        Role::output, 1, base / "sealed");
  Primitives primitives;
  Timings timings;
  for (auto _ : state) {
    std::filesystem::path plain;
    const posix::UniqueFd cipher = openInput(sealed.url, sealedInput);  // copied outside the timed part
    if (!cipher) {
      state.SkipWithError("the ciphertext could not be copied");
      break;
    }
    timeIteration(state, timings, primitives, outputDir, [&] {
      plain = SealedArtifactFileCryptography::decrypt(cipher.get(), sealed.descriptor, fixture().dek, "bench",
                                                      Role::output, 1, outputDir);
    });
    std::filesystem::remove(plain);
  }
  timings.report(state);
}

BENCHMARK(BM_PlainAesGcmLoop)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSha256Loop)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedFileEncrypt)->Arg(0)->Arg(1)->ArgName("sealed")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedFileDecrypt)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"disk", "sealed"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
