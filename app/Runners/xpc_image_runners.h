// Runners of the image jobs without a model: "image_filter" (a chain of named
// filters over every image) and "videotoolbox_heic" (every image, and every
// PDF page, re-encoded as HEIC). Plain: the task's images go to the compute
// service as one bounded multi-document payload file in the app's temporary
// directory, and the service's result JSON (the images inside it, base64)
// comes back inline. Sealed: the encrypted input goes in unread, the
// encrypted output is copied into task scratch and uploaded unread.
#pragma once

#include <cstdint>
#include <string>

#include "app/Execution/heic_conversion_contract.h"
#include "app/Execution/image_filter_contract.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane {

namespace ImageRunnerIO {

inline constexpr std::int64_t kSealedInputMaxBytes = 104'988'672;
inline constexpr std::int64_t kSealedInputMinBytes = 16;
inline constexpr std::size_t kSealedManifestMaxBytes = 65'536;

// The blobs as one payload: empty options, one document per blob, in order.
// The encoder's errors pass on.
std::vector<std::uint8_t> encodePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs);
// `bytes` written in one step to a new "<prefix><UUID>" in `directory`, mode
// 0600; RunnerError executionFailed `cannotCreate` when it cannot be (nothing
// is left behind).
std::filesystem::path writeNewFile(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& directory,
                                   const std::string& prefix, const std::string& cannotCreate);
// The two steps together.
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

}  // namespace ImageRunnerIO

class XPCImageFilterRunner : public XPCRunnerFrame {
 public:
  static constexpr char kWorkloadID[] = "image_filter";
  static constexpr char kSealedEngine[] = "image_filter:sealed_xpc_file_v1";
  static constexpr std::int64_t kSealedOutputMaxBytes = 20'987'904;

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
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  // Reaches the service only while this task's request is in flight.
  asio::awaitable<void> doCancel(std::string taskId) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
};

class XPCHEICRunner : public XPCRunnerFrame {
 public:
  static constexpr char kWorkloadID[] = "videotoolbox_heic";
  static constexpr char kSealedEngine[] = "videotoolbox_heic:sealed_xpc_file_v1";
  static constexpr std::int64_t kSealedOutputMaxBytes = 146'804'736;

  XPCHEICRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::videoToolbox; }

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
};

}  // namespace tolvane
