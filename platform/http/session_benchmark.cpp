// Streams 1 GiB up (PUT from a file descriptor) and down (GET into a file
// descriptor) through http::Session against the local test coordinator, and
// the same byte count over a bare TLS connection on the same machine. Reports
// MB/s, the ratio to the bare TLS rate, the CPU time of both ends and the
// peak resident memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/session.h"
#include "platform/http/tls_connection.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace {

namespace asio = boost::asio;
using tolvane::http::Session;
using tolvane::testing::runSync;
using tolvane::testing::ServerExchange;
using tolvane::testing::TestCoordinator;

constexpr std::uint64_t kBytes = 1ull << 30;
constexpr std::size_t kChunk = 64u << 10;

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Seconds to move kBytes over a bare TLS connection (no HTTP), upload or download.
double bareTlsSeconds(bool upload) {
  tolvane::testing::TestCertificateAuthority authority;
  const auto identity = authority.issueServerCertificate();
  asio::ssl::context serverTls(asio::ssl::context::tls_server);
  serverTls.use_certificate_chain(asio::buffer(identity.certificatePem));
  serverTls.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);

  asio::io_context serverIo;
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    auto socket = acceptor.accept();
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), serverTls);
    stream.handshake(asio::ssl::stream_base::server);
    std::vector<char> chunk(kChunk, 's');
    boost::system::error_code ec;
    for (std::uint64_t moved = 0; moved < kBytes && !ec; moved += kChunk) {
      if (upload) {
        asio::read(stream, asio::buffer(chunk), ec);
      } else {
        asio::write(stream, asio::buffer(chunk), ec);
      }
    }
  });

  tolvane::http::TlsClientContext clientTls({.systemTrustAnchors = false,
                                             .extraTrustAnchorsPem = {authority.certificatePem()}});
  const auto start = std::chrono::steady_clock::now();
  runSync([&]() -> asio::awaitable<int> {
    tolvane::http::ConnectTarget target;
    target.host = "127.0.0.1";
    target.port = port;
    auto stream = co_await tolvane::http::connectTls(clientTls, std::move(target), nullptr,
                                                     std::chrono::seconds(30));
    std::vector<char> chunk(kChunk, 'c');
    for (std::uint64_t moved = 0; moved < kBytes; moved += kChunk) {
      if (upload) {
        co_await asio::async_write(*stream, asio::buffer(chunk), asio::use_awaitable);
      } else {
        co_await asio::async_read(*stream, asio::buffer(chunk), asio::use_awaitable);
      }
    }
    co_return 0;
  }());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.join();
  return seconds;
}

void BM_SessionStreamed1GiB(benchmark::State& state) {
  const bool upload = state.range(0) == 1;
  TestCoordinator server;
  server.route("PUT", "/v1/artifacts/blob", [](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.consumeBody([](std::string_view) {});
    co_await ex.respond(200);
  });
  server.route("GET", "/v1/artifacts/blob", [](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.respondStreaming(200, {}, kBytes, [](char*, std::size_t, std::uint64_t) {});
  });
  tolvane::http::SessionConfig config;
  config.tls.systemTrustAnchors = false;
  config.tls.extraTrustAnchorsPem = {server.caCertificatePem()};
  Session session(config);

  // A sparse 1 GiB file as the upload source, on a memory-backed file system
  // where reading a hole copies zeroes (on a disk file system each first read
  // of a hole fills fresh page-cache pages, which would be timed as upload
  // cost); downloads go to /dev/null.
  char path[] = "/dev/shm/tolvane-http-bench-XXXXXX";
  char fallback[] = "/tmp/tolvane-http-bench-XXXXXX";
  char* used = path;
  int source = ::mkstemp(path);
  if (source < 0) source = ::mkstemp(used = fallback);
  ::unlink(used);
  if (::ftruncate(source, static_cast<off_t>(kBytes)) != 0) state.SkipWithError("ftruncate");
  const int sink = ::open("/dev/null", O_WRONLY);

  // Each iteration times the session and then bare TLS, so that load on a
  // shared machine weighs on both alike.
  double sessionSeconds = 0;
  double bareSeconds = 0;
  double sessionCpu = 0;
  double bareCpu = 0;
  for (auto _ : state) {
    tolvane::http::Request request;
    request.url = boost::urls::url(server.baseUrl() + "/v1/artifacts/blob");
    if (upload) {
      request.method = "PUT";
      request.body = tolvane::http::FileBody{source, 0, kBytes};
    } else {
      request.responseBodyFd = sink;
    }
    double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto response = runSync(session.send(std::move(request)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sessionSeconds += seconds;
    sessionCpu += processCpuSeconds() - cpuBefore;
    state.SetIterationTime(seconds);
    if (response.status != 200) state.SkipWithError("unexpected status");
    cpuBefore = processCpuSeconds();
    bareSeconds += bareTlsSeconds(upload);
    bareCpu += processCpuSeconds() - cpuBefore;
  }
  const double mb = static_cast<double>(kBytes * state.iterations()) / 1e6;
  state.counters["MB_per_s"] = mb / sessionSeconds;
  state.counters["bare_tls_MB_per_s"] = mb / bareSeconds;
  state.counters["ratio_to_bare_tls"] = bareSeconds / sessionSeconds;
  state.counters["peak_rss_MiB"] = peakRssMiB();
  // Client and server together, per GiB: on a busy machine the CPU time a
  // transfer needs weighs more than its wall time.
  state.counters["cpu_s_per_GiB"] = sessionCpu / static_cast<double>(state.iterations());
  state.counters["bare_tls_cpu_s_per_GiB"] = bareCpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes) * state.iterations());
  ::close(source);
  ::close(sink);
}
BENCHMARK(BM_SessionStreamed1GiB)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("upload")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
