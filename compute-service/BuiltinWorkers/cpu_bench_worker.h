// The CPU benchmark: ten products of two fixed 256 x 256 single-precision
// matrices, reported as multiply-adds per second with a checksum.
#pragma once

#include <stop_token>
#include <string>

#include "app/Execution/cpu_benchmark_contract.h"

namespace tolvane {

struct SystemCPUBenchWorker {
  static constexpr int kMatrixSize = 256;
  static constexpr int kIterations = 10;
  static constexpr double kOperations = 167'772'160.0;  // 10 x 256^3 multiply-adds
  static constexpr double kMinimumSeconds = 0.001;

  struct Result {
    std::string json;  // the result document
    double durationSeconds = 0;
  };

  // Checks `stop` before each product (exec::CancellationError). A document
  // over 4,096 bytes is malformedResponse.
  static Result execute(const XPCCPUBenchRequest& request, const std::stop_token& stop = {});

  // C = A x B for n x n row-major matrices (C overwritten).
  static void multiply(const float* a, const float* b, float* c, int n);
};

}  // namespace tolvane
