// Runner of workload "pdfkit_ops": page count, text extraction, merge, page
// extraction, split and watermark of PDFs in the compute service. Plain: the
// operation and its options from the task's payload, the input PDFs (the
// primary input, then a merge's "inputs") packed into one bounded file
// bundle in the task's scratch directory and handed over as one read handle;
// the reply (inline JSON, one PDF or a bundle of PDFs) turned into the result,
// its files uploaded or inlined. Sealed: ciphertext in, ciphertext out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Execution/pdf_operations_contract.h"
#include "app/Runners/two_road_kind.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class XPCPDFKitOpsRunner
    : public TwoRoadKind<job_kinds::workloads::kPDFOperations, EngineClass::cpu, TwoRoadHolding::anyTask> {
 public:
  static constexpr const char* kEngine = kEngineUsed;
  static constexpr const char* kSealedEngine = kSealedEngineUsed;
  static constexpr std::int64_t kSealedMaxBytes = kSealedInputMaxBytes;
  static constexpr std::int64_t kMaxInputFiles = 51;
  static constexpr std::int64_t kMaxBundleBytes = 1'073'741'824;
  static constexpr std::int64_t kMaxParts = 200;
  static constexpr std::uint64_t kInlineDocumentMaxBytes = 104'857'600;

  using TwoRoadKind::TwoRoadKind;

  // The request a plain task asks for: "op" (required), "inputs" (merge),
  // "pages", "text". Throws RunnerError executionFailed with the owner-facing
  // texts.
  static XPCPDFKitOpsRequest request(const TaskAssignment& task);

 protected:
  // Any task is held, replacing the one before; nothing is refused.
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  asio::awaitable<std::vector<std::filesystem::path>> resolveInputs(XPCPDFKitOpsRequest request, TaskAssignment task);
  // The parts uploaded under the task's prefix, one inlined or uploaded, or
  // (self-test tasks) described; the result URI.
  asio::awaitable<std::string> deliverParts(std::vector<std::filesystem::path> parts, TaskAssignment task,
                                            std::filesystem::path scratch, json::Json& body);
};

}  // namespace tolvane
