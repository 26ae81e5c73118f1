// A 64 MiB bundle's round trip (pack, pass the descriptor, unpack on the
// other side, pack the members back, unpack again) beside the bare round trip
// of the same bytes as one blob over the same kind of connection.
// Each case runs one round: the bundle case writes about 320 MiB of files
// and an open-ended run would write gigabytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/Execution/xpc_bounded_file_bundle.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTotalBytes = 64 * 1024 * 1024;
constexpr int kMembers = 4;

struct Link {
  std::shared_ptr<xpc::Connection> service, client;
  explicit Link(xpc::CallHandler handler) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const std::uint64_t hash = xpc::methodTableHash({"echo"});
    service = xpc::Connection::openService(posix::UniqueFd(fds[1]), hash, std::move(handler));
    client = xpc::Connection::openClient(posix::UniqueFd(fds[0]), hash);
  }
  ~Link() {
    client->invalidate();
    service->invalidate();
  }
};

constexpr int kRounds = 1;

// Files go to the disk-backed temporary folder, not /dev/shm: a run that is
// stopped midway must not leave hundreds of MiB pinned in memory. The folder
// is removed on every way out.
struct Scratch {
  fs::path dir;
  explicit Scratch(const char* leaf)
      : dir(fs::temp_directory_path() / (std::string("tv-bundle-bench-") + std::to_string(::getpid()) + "-" + leaf)) {
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

void BM_BareBlobRoundTrip64MiB(benchmark::State& state) {
  Link link([](const std::string&, xpc::Message args, xpc::ReplyHandle reply) { reply.reply(std::move(args)); });
  const std::vector<std::uint8_t> blob(kTotalBytes, 7);
  for (auto _ : state) {
    xpc::Message message;
    message.blobs.push_back(blob);
    auto back = link.client->call("echo", std::move(message)).get();
    benchmark::DoNotOptimize(back.blobs.at(0).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

void BM_BundleRoundTrip64MiB(benchmark::State& state) {
  const Scratch appDir("app"), serviceDir("service");
  const fs::path& app = appDir.dir;
  const fs::path& service = serviceDir.dir;
  std::vector<fs::path> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(app / ("m" + std::to_string(i)));
    posix::UniqueFd fd(::open(members.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    posix::writeAll(fd.get(), std::vector<std::uint8_t>(kTotalBytes / kMembers, static_cast<std::uint8_t>(i)));
  }
  Link link([&](const std::string&, xpc::Message args, xpc::ReplyHandle reply) {
    const auto files = XPCBoundedFileBundle::unpack(std::move(args.fds.at(0)), service, "bin", kMembers, kTotalBytes,
                                                    "bench");
    const fs::path out = service / "out.bundle";
    XPCBoundedFileBundle::pack(files, out, kMembers, kTotalBytes);
    for (const auto& file : files) fs::remove(file);
    xpc::Message answer;
    answer.fds.emplace_back(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
    fs::remove(out);
    reply.reply(std::move(answer));
  });
  for (auto _ : state) {
    const fs::path bundle = app / "in.bundle";
    XPCBoundedFileBundle::pack(members, bundle, kMembers, kTotalBytes);
    xpc::Message message;
    message.fds.emplace_back(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
    fs::remove(bundle);
    auto back = link.client->call("echo", std::move(message)).get();
    const auto files = XPCBoundedFileBundle::unpack(std::move(back.fds.at(0)), app, "bin", kMembers, kTotalBytes,
                                                    "bench");
    for (const auto& file : files) fs::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_BareBlobRoundTrip64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRounds);
BENCHMARK(BM_BundleRoundTrip64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRounds);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
