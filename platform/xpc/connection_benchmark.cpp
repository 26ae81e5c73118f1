// Round trips through a Connection against the same bytes over a bare
// socketpair in the same run: a 64 MiB blob and a passed descriptor.
#include <sys/socket.h>
#include <unistd.h>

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

// Baseline: the blob written to the peer, echoed back, over a raw socketpair.
void BM_RawSocketpairBlob(benchmark::State& state) {
  Pair pair;
  std::vector<std::uint8_t> blob(kBlobBytes, 1), back(kBlobBytes), relay(kBlobBytes);
  for (auto _ : state) {
    std::thread echo([&] {
      readExactly(pair.b.get(), relay.data(), relay.size());
      posix::writeAll(pair.b.get(), relay);
    });
    posix::writeAll(pair.a.get(), blob);
    readExactly(pair.a.get(), back.data(), back.size());
    echo.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlobBytes));
}
BENCHMARK(BM_RawSocketpairBlob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionBlob(benchmark::State& state) {
  EchoPair pair;
  std::vector<std::uint8_t> blob(kBlobBytes, 1);
  for (auto _ : state) {
    Message args;
    args.blobs.push_back(blob);
    auto reply = pair.client->call("echo", std::move(args)).get();
    benchmark::DoNotOptimize(reply.blobs[0].data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlobBytes));
}
BENCHMARK(BM_ConnectionBlob)->Unit(benchmark::kMillisecond)->UseRealTime();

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
