/*
 * Runs one CPU benchmark for two kinds of job, both through SystemCPUBenchWorker::execute with the
 * job's stop token, so a cancel reaches either. The plain kind encodes the worker's JSON and
 * duration as its response; the sealed kind first derives a plain request from the decrypted input
 * and the manifest, then passes the same two values on with the manifest.
 */
#include "compute-service/Handlers/cpu_bench_handlers.h"

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/BuiltinWorkers/cpu_bench_worker.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"

namespace tolvane::handlers {

PlainKind cpuBenchKind() {
  return requestKind<XPCCPUBenchRequest>(
      PlainKind{}, XPCCPUBenchRequest::decode,
      [](const XPCCPUBenchRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        const auto result = SystemCPUBenchWorker::execute(request, context.stopToken());
        const XPCCPUBenchResponse response{request.taskID, result.json, result.durationSeconds};
        // Throws before anything is encoded, so a response that breaks its contract fails the job.
        response.validate();
        return JobResult{response.encode(), std::nullopt};
      });
}

SealedKind sealedCpuBenchKind() {
  return inlineSealedKind<SealedCPUBenchInput, SealedXPCCPUBenchRequest, SealedXPCCPUBenchContractError>(
      [](const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
        // Checked, and otherwise not used: the benchmark takes no input.
        const XPCCPUBenchRequest plain = SealedCPUBenchInput::request(input.plaintext, manifest);
        const auto result = SystemCPUBenchWorker::execute(plain, context.stopToken());
        return inlineSealedWork<SealedXPCCPUBenchResponse>(manifest, result.json, result.durationSeconds);
      });
}

}  // namespace tolvane::handlers
