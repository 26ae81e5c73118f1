// Runners of the video workloads the compute service runs on FFmpeg:
// "vt_transcode" (one video re-encoded), "av_thumbnail" (still frames of one
// video, returned inline) and "av_compose" (one to eight trimmed clips joined
// into one video). The app never decodes the video: it resolves the input as
// a local file, hands the service a read handle (the clips packed in one
// bounded file bundle), checks the reply, copies a produced movie into the
// task's scratch directory and delivers it inline or by upload.
//
// A sealed assignment takes a second road on which the app only moves
// ciphertext: the sealed input is downloaded and handed to the service
// unread, and the service's encrypted output is checked for size, copied
// into the task's scratch directory and uploaded unread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Execution/video_composition_contract.h"
#include "app/Execution/video_thumbnail_contract.h"
#include "app/Execution/video_transcode_contract.h"
#include "app/Networking/trusted_download_error.h"
#include "app/sealed_artifact_descriptor.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class Quarantine;
class TrustedDownload;

// What the three runners add to the runner frame: the type check at prepare,
// the input video as a local file, one call whose reply may carry a file, and
// the sealed road.
class XPCVideoRunner : public XPCRunnerFrame {
 public:
  // A sealed response as the sealed road checks it.
  struct SealedReply {
    std::string taskID;
    SealedArtifactDescriptor descriptor;
    double durationSeconds = 0;
    std::string engineUsed;
    std::optional<std::map<std::string, double>> metering;
  };
  // What differs between the kinds on the sealed road.
  struct SealedRoad {
    std::string method;
    std::string engineUsed;
    TrustedDownloadPurpose purpose;
    std::int64_t inputMaximumBytes = 0;
    std::int64_t outputMaximumBytes = 0;
    std::string outputPrefix;   // "sealed-xpc-<kind>-"
    std::string contentType;    // the sealed output's
    std::string fetching, starting, uploading;
    double uploadFraction = 0.9;
    std::function<void()> malformedRequest, invalidInput, malformedResponse;  // each throws
    // The kind's sealed request around the manifest, and its response read
    // back (its own checks done; throws malformedResponse).
    std::function<std::string(const std::string& signedManifest)> encodeRequest;
    std::function<SealedReply(const std::string& reply)> decodeReply;
  };
  // A reply record read back; anything unreadable raises `malformed`.
  template <class Record, class Case>
  static Record decodedReply(const std::string& data, Case malformed) {
    try {
      return Record::fromJson(json::parse(data));
    } catch (const std::exception&) {
      contracts::raise(malformed);
    }
  }
  static std::string lowered(std::string text);
  // A kind's sealed request around the execution manifest.
  template <class Request>
  static std::string sealedRequest(const std::string& signedManifest) {
    Request request;
    request.signedManifestJSON = signedManifest;
    return request.encode();
  }
  // A plain reply decoded, valid and for this task; anything else raises `malformed`.
  template <class Response, class Case>
  static Response checkedReply(const std::string& data, const TaskAssignment& task, Case malformed) {
    const auto response = decodedReply<Response>(data, malformed);
    response.validate();
    if (response.taskID != task.id) contracts::raise(malformed);
    return response;
  }

 protected:
  XPCVideoRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                 std::shared_ptr<const TrustedDownload> download, std::string workloadID);

  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  // The held task on its road: the kind's sealedRoad() when it is sealed,
  // else executePlain(). A kind whose own check comes first runs it, then
  // takeRoad().
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<RunnerResult> takeRoad(TaskAssignment task, Progress progress);
  virtual SealedRoad sealedRoad() const = 0;
  virtual asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) = 0;
  EngineClass fixedEngineClass() const override { return EngineClass::videoToolbox; }

  // The service's output behind `output` (exactly `bytes`, at most
  // `maximum`) copied into the task's scratch directory as `name`, then,
  // unless the task was cancelled meanwhile, reported at `fraction` with
  // `message` and delivered inline or by upload as `contentType`. The copy is
  // removed on every way out.
  struct Output {
    std::string name, contentType;
    std::int64_t bytes = 0, maximum = 0;
    std::function<void()> malformed;  // throws
    double fraction = 0.9;
    std::string message;
  };
  asio::awaitable<MediaRunnerIO::Delivery> deliverOutput(TaskAssignment task, posix::UniqueFd output, Output what,
                                                         Progress progress);

  // The task's input video as a local file (MediaRunnerIO::localFile, purpose video).
  asio::awaitable<std::filesystem::path> localVideo(TaskAssignment task, std::string inlineKey, std::string extension);
  // One call with the request and a read handle on `input`; the reply's
  // JSON and its file handle (when `wantsFile`), or `malformed()` (which throws).
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> call(std::string method, std::string requestJSON,
                                                                const std::filesystem::path& input, bool wantsFile,
                                                                std::function<void()> malformed);

  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress, SealedRoad road);
  // The task's scratch directory, created when missing.
  static std::filesystem::path taskScratch(const std::string& taskID);
  // The service's output copied from its handle into `target` (0600): a
  // regular file of exactly `expected` bytes, 1 byte to `maximum`; else
  // `malformed()` (which throws).
  static void materializeOutput(int source, const std::filesystem::path& target, std::int64_t expected,
                                std::int64_t maximum, const std::function<void()>& malformed);

  std::string workloadID_;
};

class XPCVTTranscodeRunner : public XPCVideoRunner {
 public:
  static constexpr char kWorkloadID[] = "vt_transcode";
  // A refused input download is recorded with `quarantine`, if any.
  XPCVTTranscodeRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                       std::shared_ptr<const TrustedDownload> download = nullptr,
                       std::shared_ptr<Quarantine> quarantine = nullptr);
  // The request the assignment asks for (codec, bit rate), before any input
  // is touched: executionFailed for a "resolution", unsupportedCodec otherwise.
  static XPCVTTranscodeRequest request(const TaskAssignment& task);

 protected:
  SealedRoad sealedRoad() const override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;

 private:
  std::shared_ptr<Quarantine> quarantine_;
};

class XPCAVThumbnailRunner : public XPCVideoRunner {
 public:
  static constexpr char kWorkloadID[] = "av_thumbnail";
  XPCAVThumbnailRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                       std::shared_ptr<const TrustedDownload> download = nullptr);
  // Payload "count" (default 3) clamped to 1...20.
  static std::int64_t thumbnailCount(const json::Json& payload);

 protected:
  SealedRoad sealedRoad() const override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
};

class XPCAVComposeRunner : public XPCVideoRunner {
 public:
  static constexpr char kWorkloadID[] = "av_compose";
  XPCAVComposeRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                     std::shared_ptr<const TrustedDownload> download = nullptr);
  // The request and the clip objects, in order; executionFailed with the
  // "input_rejected: ..." texts.
  static std::pair<XPCAVComposeRequest, std::vector<json::Json>> parse(const TaskAssignment& task);

 protected:
  SealedRoad sealedRoad() const override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
};

}  // namespace tolvane
