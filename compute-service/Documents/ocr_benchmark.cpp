// OCR pages per second of the worker (payload in, result document out: the
// picture decoded, the recogniser started for the job, the page recognised,
// the layout and JSON written) against the tesseract command on the same
// picture (its start, model load, decode and recognition, text to stdout),
// measured in the same run. "vs_tesseract" is the worker's rate over the
// command's. Both use the thread count the environment gives OpenMP: run as
//   OMP_THREAD_LIMIT=4 OMP_WAIT_POLICY=passive bench_ocr
// (the command inherits the same environment).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/Documents/ocr_worker.h"
#include "platform/documents/documents_test_support.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::documents {
namespace {

namespace fs = std::filesystem;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Fixture {
  ::tolvane::testing::TempDir dir{"ocr-bench"};
  testing::DrawnPage page = testing::drawTwoColumnPage();
  fs::path png = dir / "page.png";
  std::vector<std::uint8_t> payload;

  Fixture() {
    testing::writeFile(png, page.png);
    payload = XPCVisionOCRPayload::encode(json::Json{{"output_format", "text"}},
                                          {XPCVisionOCRPayload::Document{std::nullopt, page.png}});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double workerSeconds(const Fixture& f) {
  const auto start = std::chrono::steady_clock::now();
  const OCRWorkerResult result = OCRWorker::execute(f.payload, {}, f.dir.path(), exec::SystemClock());
  benchmark::DoNotOptimize(result.json.data());
  return seconds(std::chrono::steady_clock::now() - start);
}

double commandSeconds(const Fixture& f) {
  const std::string command = "tesseract '" + f.png.string() + "' - -l eng > /dev/null 2>&1";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the tesseract command failed");
  return seconds(std::chrono::steady_clock::now() - start);
}

void OCRPagesPerSecond(benchmark::State& state) {
  Fixture& f = fixture();
  double worker = 0, command = 0;
  for (auto _ : state) {
    const double w = workerSeconds(f);
    command += commandSeconds(f);
    worker += w;
    state.SetIterationTime(w);
  }
  const auto pages = static_cast<double>(state.iterations());
  const char* threads = std::getenv("OMP_THREAD_LIMIT");
  state.counters["omp_thread_limit"] = threads == nullptr ? 0 : std::atof(threads);
  state.counters["worker_pages_per_s"] = pages / worker;
  state.counters["tesseract_pages_per_s"] = pages / command;
  state.counters["vs_tesseract"] = command / worker;
}
BENCHMARK(OCRPagesPerSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace tolvane::documents

BENCHMARK_MAIN();
