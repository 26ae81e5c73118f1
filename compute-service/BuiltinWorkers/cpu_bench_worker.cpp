#include "compute-service/BuiltinWorkers/cpu_bench_worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/exec/cancellation_error.h"
#include "platform/json/record_mapping.h"
#include "platform/json/strict_json.h"

namespace tolvane {

namespace {

// The result document, in its documented key order.
struct BenchResult {
  std::string taskID;
  double opsPerSec = 0;
  int iterations = 0;
  int matrixSize = 0;
  double checksum = 0;
  std::string engineUsed = "cpu_bench";
  double durationSeconds = 0;
};
constexpr auto mapBenchResult = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("ops_per_sec", r.opsPerSec);
  io.required("iterations", r.iterations);
  io.required("matrix_size", r.matrixSize);
  io.required("checksum", r.checksum);
  io.required("engine_used", r.engineUsed);
  io.required("duration_seconds", r.durationSeconds);
};

typedef float Lanes __attribute__((vector_size(32)));

// C = A x B in tiles of 4 rows by 16 columns held in registers: each row of B
// read feeds four rows of C, so the loop runs on multiply-adds, not on loads
// and stores of C. Built once more for CPUs with AVX2 and FMA, picked at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void multiplyTiles(const float* a, const float* b, float* c, int n) {
  const int rows = n - n % 4;
  const int columns = n - n % 16;
  for (int i = 0; i < rows; i += 4) {
    const float* a0 = a + static_cast<std::size_t>(i) * n;
    for (int j = 0; j < columns; j += 16) {
      Lanes acc[4][2] = {};
      for (int k = 0; k < n; ++k) {
        const float* row = b + static_cast<std::size_t>(k) * n + j;
        Lanes b0, b1;  // copied in, as rows need not be 32-byte aligned
        std::memcpy(&b0, row, sizeof b0);
        std::memcpy(&b1, row + 8, sizeof b1);
        for (int r = 0; r < 4; ++r) {
          const float scale = a0[static_cast<std::size_t>(r) * n + k];
          acc[r][0] += scale * b0;
          acc[r][1] += scale * b1;
        }
      }
      for (int r = 0; r < 4; ++r) {
        float* out = c + static_cast<std::size_t>(i + r) * n + j;
        std::memcpy(out, &acc[r][0], sizeof(Lanes));
        std::memcpy(out + 8, &acc[r][1], sizeof(Lanes));
      }
    }
  }
  // The edges the tiles leave: trailing columns of the tiled rows, then the trailing rows.
  auto cell = [&](int i, int j) {
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += a[static_cast<std::size_t>(i) * n + k] * b[static_cast<std::size_t>(k) * n + j];
    c[static_cast<std::size_t>(i) * n + j] = sum;
  };
  for (int i = 0; i < rows; ++i)
    for (int j = columns; j < n; ++j) cell(i, j);
  for (int i = rows; i < n; ++i)
    for (int j = 0; j < n; ++j) cell(i, j);
}

}  // namespace

void SystemCPUBenchWorker::multiply(const float* a, const float* b, float* c, int n) { multiplyTiles(a, b, c, n); }

SystemCPUBenchWorker::Result SystemCPUBenchWorker::execute(const XPCCPUBenchRequest& request,
                                                           const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  constexpr int n = kMatrixSize;
  constexpr std::size_t elements = static_cast<std::size_t>(n) * n;
  std::vector<float> a(elements), b(elements), c(elements, 0.0f);
  for (std::size_t k = 0; k < elements; ++k) {
    const int j = static_cast<int>(k % n);
    a[k] = static_cast<float>(j + 1) / 256.0f;
    b[k] = static_cast<float>(256 - j) / 256.0f;
  }
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    if (stop.stop_requested()) throw exec::CancellationError();
    multiply(a.data(), b.data(), c.data(), n);
  }
  float checksum = 0.0f;
  for (float value : c) checksum += value;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  BenchResult result;
  result.taskID = request.taskID;
  result.opsPerSec = kOperations / std::max(elapsed, kMinimumSeconds);
  result.iterations = kIterations;
  result.matrixSize = kMatrixSize;
  result.checksum = static_cast<double>(checksum);
  result.durationSeconds = elapsed;
  std::string text = json::dump(record_mapping::encode(result, mapBenchResult));
  if (text.size() > XPCCPUBenchResponse::kMaxResultBytes) contracts::raise(XPCCPUBenchContractError::malformedResponse);
  return {std::move(text), elapsed};
}

}  // namespace tolvane
