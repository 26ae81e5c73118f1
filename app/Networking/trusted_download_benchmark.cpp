// Downloads a 2 GiB video input through TrustedDownload from the local test
// coordinator and the same file through a bare http::Session (body written to
// a file in the same folder) in the same run. Reports both MB/s, their ratio
// and the peak resident memory after the trusted download, which must not
// grow with the input's size.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/Networking/control_plane_environment.h"
#include "app/Networking/trusted_download.h"
#include "platform/http/session.h"
#include "platform/http/tls_settings.h"
#include "platform/storage/block_device_facts.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

constexpr std::uint64_t kBytes = 2ull << 30;

double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_TrustedDownload2GiB(benchmark::State& state) {
  testing::TestCoordinator server;
  testing::DownloadRoutes routes(server);
  routes.serve("video", {.headers = {{"Content-Type", "application/octet-stream"}},
                         .body = "\x1A\x45\xDF\xA3",
                         .generatedLength = kBytes});
  http::addTestingTrustAnchor(server.caCertificatePem());
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server.port()});
  // Disk files on both sides; the benchmark's folder counts as protected storage.
  setBlockDeviceFactsProbeForTesting([](dev_t) { return BlockDeviceFacts{true, false, true}; });
  const fs::path folder = fs::current_path() / ("trusted-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  TrustedDownload::Options options;
  options.devHostAllowlist = {"127.0.0.1"};
  options.scratchRoot = folder / "tasks";
  options.clock = exec::systemClock();
  const TrustedDownload download(std::move(options));
  const std::string url = server.baseUrl() + testing::DownloadRoutes::path("video");

  double trustedSeconds = 0;
  double bareSeconds = 0;
  double trustedPeak = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const fs::path file = testing::runSync(download.fetch(url, TrustedDownloadPurpose::video, "bench"));
    const double trusted = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    trustedSeconds += trusted;
    trustedPeak = peakRssMiB();
    if (fs::file_size(file) != kBytes) state.SkipWithError("short trusted download");
    fs::remove(file);
    state.SetIterationTime(trusted);

    http::SessionConfig config;
    http::Session session(config);
    const fs::path bareFile = folder / "bare.bin";
    const int fd = ::open(bareFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    http::Request request;
    request.url = boost::urls::url(url);
    request.responseBodyFd = fd;
    start = std::chrono::steady_clock::now();
    const auto response = testing::runSync(session.send(std::move(request)));
    ::fsync(fd);  // the trusted download syncs its file too
    bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    if (response.bodyBytes != kBytes) state.SkipWithError("short bare download");
    fs::remove(bareFile);
  }
  fs::remove_all(folder);
  setBlockDeviceFactsProbeForTesting({});
  ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  const double mb = static_cast<double>(kBytes * state.iterations()) / 1e6;
  state.counters["trusted_MB_per_s"] = mb / trustedSeconds;
  state.counters["bare_http_MB_per_s"] = mb / bareSeconds;
  state.counters["ratio_to_bare_http"] = bareSeconds / trustedSeconds;
  state.counters["peak_rss_MiB_after_trusted"] = trustedPeak;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

BENCHMARK(BM_TrustedDownload2GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
