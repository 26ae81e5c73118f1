// Runner of workload "vision_ocr": the text of images and PDF pages
// recognised in the compute service. Plain: the task's images or documents
// and its recognition options packed into one multi-document payload in a
// private temporary file, handed to the service as one read handle; the
// result document comes back inline. Sealed: the ciphertext goes in, the
// encrypted result comes back and is uploaded unread.
#pragma once

#include <cstdint>
#include <string>

#include "app/Execution/vision_ocr_options.h"
#include "app/Runners/runner_steps.h"

namespace tolvane {

class XPCVisionOCRRunner : public TwoRoadRunner {
 public:
  static constexpr char kWorkloadID[] = "vision_ocr";
  static constexpr std::int64_t kHardPageCap = 64;
  static constexpr std::int64_t kSealedInputMinBytes = 16;
  static constexpr std::int64_t kSealedInputMaxBytes = 104'988'672;
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::int64_t kSealedOutputMaxBytes = 20'975'616;
  static constexpr char kSealedContentType[] = "application/json";

  // No model: the environment's manifest is not read.
  XPCVisionOCRRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

  // The options a plain task asks for (its inline input with the nested
  // "payload" keys), as the payload carries them.
  static VisionOCROptions options(const TaskAssignment& task);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;
};

}  // namespace tolvane
