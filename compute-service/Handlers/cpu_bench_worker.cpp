/*
 * Times repeated multiplications of two fixed float matrices and reports the rate as a JSON
 * document. The inputs depend on nothing in the request, whose task ID is only echoed, so each run
 * does the same arithmetic. The product buffer is reused by every iteration and summed at the end.
 */
#include "compute-service/Handlers/cpu_bench_worker.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"

namespace tolvane {

void SystemCPUBenchWorker::multiply(const float* a, const float* b, float* c, int n) {
  // Row by row, i-k-j: the inner loop runs along contiguous rows of B and C,
  // which the compiler vectorises; a block of B rows stays in cache for a
  // block of C rows.
  constexpr int kBlock = 64;
  // The loops below only add to C, so without this each iteration would pile onto the previous
  // product.
  std::fill(c, c + static_cast<std::size_t>(n) * n, 0.0f);
  for (int kk = 0; kk < n; kk += kBlock) {
    // The last block may be short: with n = 100 the blocks are rows 0 to 63 and 64 to 99.
    const int kEnd = std::min(kk + kBlock, n);
    for (int i = 0; i < n; ++i) {
      float* __restrict row = c + static_cast<std::size_t>(i) * n;
      for (int k = kk; k < kEnd; ++k) {
        const float scale = a[static_cast<std::size_t>(i) * n + k];
        const float* __restrict source = b + static_cast<std::size_t>(k) * n;
        for (int j = 0; j < n; ++j) row[j] += scale * source[j];
      }
    }
  }
}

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
    // A cancel is seen between multiplications, never inside one.
    if (stop.stop_requested()) throw exec::CancellationError();
    multiply(a.data(), b.data(), c.data(), n);
  }
  float checksum = 0.0f;
  for (float value : c) checksum += value;
  // The time includes filling the matrices and summing the product, not just the multiplications.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  json::Json document = json::Json::object();
  document["task_id"] = request.taskID;
  // The floor on the divisor keeps a near-zero reading from producing an infinite or absurd rate.
  document["ops_per_sec"] = kOperations / std::max(elapsed, kMinimumSeconds);
  document["iterations"] = kIterations;
  document["matrix_size"] = kMatrixSize;
  document["checksum"] = static_cast<double>(checksum);
  document["engine_used"] = "cpu_bench";
  document["duration_seconds"] = elapsed;
  std::string text = json::dump(document);
  if (text.size() > XPCCPUBenchResponse::kMaxResultBytes) contracts::raise(XPCCPUBenchContractError::malformedResponse);
  return {std::move(text), elapsed};
}

}  // namespace tolvane
