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
#include "app/Runners/two_road_kind.h"

namespace tolvane {

// No model: the environment's manifest is not read.
class XPCVisionOCRRunner
    : public TwoRoadKind<job_kinds::workloads::kVisionOCR, EngineClass::ane, TwoRoadHolding::anyTask> {
 public:
  static constexpr std::int64_t kHardPageCap = 64;

  using TwoRoadKind::TwoRoadKind;

  // The options a plain task asks for (its inline input with the nested
  // "payload" keys), as the payload carries them.
  static VisionOCROptions options(const TaskAssignment& task);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;
};

}  // namespace tolvane
