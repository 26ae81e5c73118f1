// Round trips through a Connection against the same bytes over a bare
// socketpair in the same run: a 64 MiB blob and a passed descriptor.
// BM_ConnectionBlob times both echoes in each iteration, so that load on a
// shared machine weighs on both alike, and reports ratio_to_socketpair (the
// socketpair's time over the connection's; 1 = as fast). In both the client
// compares every byte that came back with what it sent.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/xpc/connection.h"
#include "platform/xpc/frame.h"

namespace tolvane::xpc {
namespace {

constexpr std::size_t kBlobBytes = 64 * 1024 * 1024;

struct Pair {
  posix::UniqueFd a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

struct EchoPair {
  std::shared_ptr<Connection> service, client;
  EchoPair() {
    Pair pair;
    const std::uint64_t hash = methodTableHash({"echo"});
    service = Connection::openService(std::move(pair.b), hash,
                                      [](const std::string&, Message args, ReplyHandle reply) { reply.reply(std::move(args)); });
    client = Connection::openClient(std::move(pair.a), hash);
  }
};

void readExactly(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> bytes(kBlobBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return bytes;
}

// Baseline: the blob written to the peer, echoed back, over a raw socketpair.
struct RawEcho {
  Pair pair;
  std::vector<std::uint8_t> back = std::vector<std::uint8_t>(kBlobBytes), relay = std::vector<std::uint8_t>(kBlobBytes);
  double run(const std::vector<std::uint8_t>& blob) {
    const auto start = std::chrono::steady_clock::now();
    std::thread echo([&] {
      readExactly(pair.b.get(), relay.data(), relay.size());
      posix::writeAll(pair.b.get(), relay);
    });
    posix::writeAll(pair.a.get(), blob);
    readExactly(pair.a.get(), back.data(), back.size());
    echo.join();
    if (std::memcmp(back.data(), blob.data(), blob.size()) != 0) std::abort();
    return seconds(std::chrono::steady_clock::now() - start);
  }
};

void BM_RawSocketpairBlob(benchmark::State& state) {
  RawEcho raw;
  const std::vector<std::uint8_t> blob = payload();
  for (auto _ : state) state.SetIterationTime(raw.run(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlobBytes));
}
BENCHMARK(BM_RawSocketpairBlob)->Unit(benchmark::kMillisecond)->UseManualTime();

// The caller hands the connection a vector it built (not timed) and reads
// the reply; the service echoes its arguments.
void BM_ConnectionBlob(benchmark::State& state) {
  EchoPair pair;
  RawEcho raw;
  const std::vector<std::uint8_t> blob = payload();
  double connection = 0, socketpair = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes = blob;
    const auto start = std::chrono::steady_clock::now();
    Message args;
    args.blobs.push_back(std::move(bytes));
    auto reply = pair.client->call("echo", std::move(args)).get();
    if (reply.blobs.size() != 1 || reply.blobs[0] != blob) std::abort();
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    reply = {};
    state.SetIterationTime(elapsed);
    connection += elapsed;
    socketpair += raw.run(blob);
  }
  state.counters["ratio_to_socketpair"] = socketpair / connection;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlobBytes));
}
BENCHMARK(BM_ConnectionBlob)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RawSocketpairFd(benchmark::State& state) {
  Pair pair;
  std::thread echo([&] {
    Frame frame;
    while (receiveFrame(pair.b.get(), frame)) sendFrame(pair.b.get(), frame);
  });
  for (auto _ : state) {
    Frame frame;
    frame.fds.emplace_back(::dup(0));
    sendFrame(pair.a.get(), frame);
    receiveFrame(pair.a.get(), frame);
  }
  ::shutdown(pair.a.get(), SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_RawSocketpairFd)->UseRealTime();

void BM_ConnectionFd(benchmark::State& state) {
  EchoPair pair;
  for (auto _ : state) {
    Message args;
    args.fds.emplace_back(::dup(0));
    auto reply = pair.client->call("echo", std::move(args)).get();
    benchmark::DoNotOptimize(reply.fds.size());
  }
}
BENCHMARK(BM_ConnectionFd)->UseRealTime();

}  // namespace
}  // namespace tolvane::xpc

BENCHMARK_MAIN();
