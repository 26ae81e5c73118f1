// Runners of the image jobs without a model: "image_filter" (a chain of named
// filters over every image) and "videotoolbox_heic" (every image, and every
// PDF page, re-encoded as HEIC). Plain: the task's images go to the compute
// service as one bounded multi-document payload file in the app's temporary
// directory, and the service's result JSON (the images inside it, base64)
// comes back inline. Sealed: the encrypted input goes in unread, the
// encrypted output is copied into task scratch and uploaded unread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/heic_conversion_contract.h"
#include "app/Execution/image_filter_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/runner_steps.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {

namespace ImageRunnerIO {

inline constexpr std::int64_t kSealedInputMaxBytes = 104'988'672;
inline constexpr std::int64_t kSealedInputMinBytes = 16;
inline constexpr std::size_t kSealedManifestMaxBytes = 65'536;

// The blobs as one payload: empty options, one document per blob, in order.
// The encoder's errors pass on.
std::vector<std::uint8_t> encodePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs);
// The payload written to a new private file (RunnerSteps::writePrivateFile).
std::filesystem::path writePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs,
                                   const std::filesystem::path& directory, const std::string& prefix,
                                   const std::string& cannotCreate);

// The reply's JSON (at most `maximumBytes`) decoded as `Response`; anything
// else raises `malformed`.
template <class Response, class Error>
Response decodeReply(const xpc::Message& reply, std::size_t maximumBytes, Error malformed) {
  if (reply.blobs.empty() || reply.blobs[0].size() > maximumBytes) contracts::raise(malformed);
  try {
    return Response::fromJson(json::parse(std::string(reply.blobs[0].begin(), reply.blobs[0].end())));
  } catch (const std::exception&) {
    contracts::raise(malformed);
  }
}

// writePayload for a worker with a bounded input envelope: blobs the encoder
// refuses (its contract or JSON error) are RunnerError executionFailed
// `tooLarge`.
std::filesystem::path writeBoundedPayload(const std::vector<VisionRunnerIO::InputBlob>& blobs,
                                          const std::filesystem::path& directory, const std::string& prefix,
                                          const std::string& cannotCreate, const std::string& tooLarge);

inline constexpr std::size_t kSealedReplyMaxBytes = 1'048'576;

// What a sealed worker hands back: the encrypted output's descriptor and its
// reply JSON.
template <class Response>
struct SealedReply {
  posix::UniqueFd output;
  Response response;
};

// The sealed reply taken apart: a missing output descriptor, or JSON over
// kSealedReplyMaxBytes or not a `Response`, raises `malformed`.
template <class Response, class Error>
SealedReply<Response> takeSealedReply(xpc::Message& reply, Error malformed) {
  if (reply.fds.empty() || !reply.fds[0]) contracts::raise(malformed);
  posix::UniqueFd output = std::move(reply.fds[0]);
  return {std::move(output), decodeReply<Response>(reply, kSealedReplyMaxBytes, malformed)};
}

}  // namespace ImageRunnerIO

// What the two image kinds share: the task's images in one payload file,
// one call and the result inline; on the sealed road the ciphertext in and
// the encrypted output uploaded unread. The kinds differ in their records,
// texts and caps.
class XPCImageRunner : public TwoRoadRunner {
 public:
  struct Kind {
    std::string_view workloadID, method, sealedMethod, sealedEngine;
    std::int64_t sealedOutputMaximumBytes = 0;
    std::string name;  // of the sealed output's scratch copy
    double startingFraction = 0.2;
    std::string starting, sealedStarting, uploading;
  };

 protected:
  using Metering = std::optional<std::map<std::string, double>>;
  using TwoRoadRunner::TwoRoadRunner;
  // The payload file handed over with the request; the reply checked for the task.
  template <class Response, class Error>
  asio::awaitable<Response> callPlain(TaskAssignment task, Progress progress, const Kind& kind,
                                      std::filesystem::path payload, std::string requestJSON, Error malformed);
  // `accepts`: the kind's own checks of the sealed reply; `metering`: what the result meters.
  template <class SealedRequest, class SealedResponse, class Error, class Accepts, class Measures>
  asio::awaitable<RunnerResult> sealedRoad(TaskAssignment task, Progress progress, const Kind& kind, Accepts accepts,
                                           Measures metering);
};

class XPCImageFilterRunner : public KindRunner<job_kinds::workloads::kImageFilter, XPCImageRunner> {
 public:
  XPCImageFilterRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

  // The filter chain a task asks for ("ops", else one "auto_enhance"), each
  // step's name lower-cased ("mono" is "grayscale") with its amount or the
  // name's default; the first failing check throws the contract's
  // invalidOperation or invalidTaskID.
  static XPCImageFilterRequest request(const TaskAssignment& task);
  // The amount of a step that gives none.
  static double defaultAmount(const std::string& lowerCasedName);

 protected:
  // A cancelled id leaves no trace: only the task's type is checked.
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  // Reaches the service only while this task's request is in flight.
  asio::awaitable<void> doCancel(std::string taskId) override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;
};

class XPCHEICRunner : public KindRunner<job_kinds::workloads::kHEIC, XPCImageRunner> {
 public:
  XPCHEICRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;
};

}  // namespace tolvane
