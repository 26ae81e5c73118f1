// Runners of the image and video analyses the compute service runs on OpenCV
// and ZBar:
//
// - the image analyses ("vision_face", "vision_barcode", ... sixteen ids):
//   one runner per id, each the broker for its id. It resolves the task's
//   images, packs them into one multi-document payload in a private
//   temporary file, and returns the service's JSON result unread. The ids
//   whose analysis needs a pretrained model of the original platform are
//   refused before any input is touched (servedByThisBuild);
// - optical flow ("vision_optical_flow") and trajectories
//   ("vision_trajectory"): the input video as a local file, the options
//   clamped into the request, and the service's JSON result returned unread.
//
// Sealed assignments take the road of the video runners: the ciphertext is
// downloaded and handed over unread, the service's encrypted result checked
// for size, copied into the task's scratch directory and uploaded unread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Execution/job_kinds.h"
#include "app/Execution/video_analysis_contract.h"
#include "app/Execution/vision_analysis_contract.h"
#include "app/Runners/xpc_video_runners.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class XPCVisionAnalysisRunner : public XPCVideoRunner {
 public:
  // The analyses the service runs here (OpenCV and ZBar stand in for the
  // platform's framework); the other ids are refused with invalidOperation.
  static bool servedByThisBuild(const std::string& runtimeID);
  // "vision_segment" waits for the gpu slot, every other id for ane.
  static EngineClass engineClassFor(const std::string& runtimeID);

  XPCVisionAnalysisRunner(asio::any_io_executor executor, ComputeServiceConnector connect, std::string runtimeID,
                          std::shared_ptr<const TrustedDownload> download = nullptr);

  // The request the task asks for: the inline input's nested "payload"
  // object, else its top level, else nothing, as the options (never merged).
  static XPCVisionAnalysisRequest request(const TaskAssignment& task, const std::string& runtimeID);

 protected:
  EngineClass fixedEngineClass() const override { return engineClassFor(workloadID_); }
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  SealedRoad sealedRoad() const override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
};

// What optical flow and trajectories share: a video in, the options into the
// kind's request, one call, the JSON result out; the sealed road of the video
// runners. Both wait for the ane slot.
class XPCVisionVideoAnalysisRunner : public XPCVideoRunner {
 protected:
  // One analysis: its methods and texts, made from its job kind, its workload
  // id and the name its progress texts give it, and its two roads typed by
  // its records.
  struct Kind {
    std::string method, sealedMethod, sealedEngine, outputPrefix;
    std::string starting, sealedStarting, uploading, rejection;
    std::int64_t maximumFrames = 0;
    std::function<SealedRoad(const Kind&)> sealedRoad;
    std::function<asio::awaitable<RunnerResult>(XPCVisionVideoAnalysisRunner&, TaskAssignment, Progress)> plainRoad;
  };
  template <class Request, class Response, class Error, class Sealed, class SealedRequest, class Build>
  static Kind kindOf(const job_kinds::JobKind& job, const std::string& workloadID, const std::string& label,
                     std::int64_t maximumFrames, Build build);

  XPCVisionVideoAnalysisRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                               std::shared_ptr<const TrustedDownload> download, std::string workloadID, Kind kind);
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }
  SealedRoad sealedRoad() const override { return kind_.sealedRoad(kind_); }
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override {
    return kind_.plainRoad(*this, std::move(task), std::move(progress));
  }

 private:
  template <class Request, class Response, class Error, class Build>
  asio::awaitable<RunnerResult> runPlain(TaskAssignment task, Progress progress, Build build);

  Kind kind_;
};

class XPCVisionOpticalFlowRunner : public XPCVisionVideoAnalysisRunner {
 public:
  static constexpr char kWorkloadID[] = "vision_optical_flow";
  XPCVisionOpticalFlowRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                             std::shared_ptr<const TrustedDownload> download = nullptr);
  // "interval_seconds" (default 1, clamped to 0.25...10, NaN 0.25) and "grid"
  // (default 16, clamped to 4...32) of the payload.
  static XPCVisionOpticalFlowRequest request(const std::string& taskID, const std::string& extension,
                                             const json::Json& payload);
};

class XPCVisionTrajectoryRunner : public XPCVisionVideoAnalysisRunner {
 public:
  static constexpr char kWorkloadID[] = "vision_trajectory";
  XPCVisionTrajectoryRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                            std::shared_ptr<const TrustedDownload> download = nullptr);
  // "trajectory_length" (default 10, clamped to 5...50) and "min_confidence"
  // (default 0.9; below 0 and NaN give 0, above 1 gives 1) of the payload.
  static XPCVisionTrajectoryRequest request(const std::string& taskID, const std::string& extension,
                                            const json::Json& payload);
};

}  // namespace tolvane
