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
#include "app/Runners/runner_steps.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class XPCPDFKitOpsRunner : public TwoRoadRunner {
 public:
  static constexpr char kWorkloadID[] = "pdfkit_ops";
  static constexpr char kEngine[] = "pdfkit_ops";
  static constexpr char kSealedEngine[] = "pdfkit_ops:sealed_xpc_file_v1";
  static constexpr char kSealedContentType[] = "application/vnd.tolvane.pdfkit-ops-bundle";
  static constexpr std::int64_t kMaxInputFiles = 51;
  static constexpr std::int64_t kMaxBundleBytes = 1'073'741'824;
  static constexpr std::int64_t kMaxParts = 200;
  static constexpr std::int64_t kSealedInputMinBytes = 16;
  static constexpr std::int64_t kSealedMaxBytes = 1'073'872'896;
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::uint64_t kInlineDocumentMaxBytes = 104'857'600;

  XPCPDFKitOpsRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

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
