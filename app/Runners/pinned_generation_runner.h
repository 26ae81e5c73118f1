// The generation lanes of one compiled model whose job answers with one file
// (text-to-image, video): the held task and its model, the payload read, the
// model authorised, staged and authorised again, the request built and sent
// while the service's stages are polled as progress, the reply decoded and
// checked against the request, its file checked and delivered. A lane names
// its kind's record (method, pin, defaults, stage words, output file) and its
// own payload reading and reply check; its result is built from the checked
// reply and the delivery.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/Execution/generation_lanes.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/signed_model_runner.h"
#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

struct XPCExecutionProgress;

class PinnedGenerationRunner : public SignedModelRunner {
 protected:
  using SignedModelRunner::SignedModelRunner;

  // A lane: its kind's record (a job_kinds::GenerationLane) and the runner's
  // own steps.
  template <class Kind>
  struct Lane {
    using Request = typename decltype(Kind::method)::Request;
    using Response = typename decltype(Kind::method)::Response;
    const Kind& kind;
    // The request from the payload, the task id and the fresh manifest; its
    // contract errors pass on.
    Request (*request)(const json::Json& payload, const std::string& taskID, const std::string& signedManifestJSON);
    // The service's stage as the runner's fraction and words.
    std::pair<double, std::string> (*describe)(const XPCExecutionProgress& stage);
    // The reply JSON checked against the request (throws the kind's malformed case).
    Response (*checkedReply)(const std::string& reply, const Request& request);
  };

  using StageWords = job_kinds::GenerationStage;
  // The row of the progress's stage, else `otherwise`.
  static std::pair<double, std::string> describeStage(const XPCExecutionProgress& progress,
                                                      std::span<const StageWords> stages,
                                                      const StageWords& otherwise);
  // The row of the progress's stage among the kind's.
  template <class Kind>
  static std::pair<double, std::string> describeStage(const XPCExecutionProgress& progress, const Kind& kind) {
    return describeStage(progress, kind.stages, kind.otherwise);
  }

  template <class Response>
  struct Generated {
    TaskAssignment task;
    Response response;
    MediaRunnerIO::Delivery delivery;
  };

  // The reply as the kind's record checks it: at most its replyMaxBytes,
  // decoded and valid, for this task, runtime and model, of the requested
  // size and repeating the request's echoed field; anything else raises
  // the kind's malformedResponse.
  template <class Kind, class Request = typename decltype(Kind::method)::Request>
  static auto checkedGeneration(const std::string& reply, const Request& request, const Kind& kind) {
    constexpr auto malformed = Kind::Error::malformedResponse;
    using Response = typename decltype(Kind::method)::Response;
    auto response = decodeValidatedReply<Response>(reply, kind.replyMaxBytes, malformed);
    if (response.taskID != request.taskID || response.runtimeID != kind.runtimeID ||
        response.modelID != kind.modelID || response.width != request.width || response.height != request.height ||
        response.*kind.echoedResponse != request.*kind.echoedRequest)
      contracts::raise(malformed);
    return response;
  }

  // A reply whose response carries "outputSHA256" has its file checked against it.
  template <class Kind>
  asio::awaitable<Generated<typename Lane<Kind>::Response>> generate(Lane<Kind> lane, Progress progress) {
    using Request = typename Lane<Kind>::Request;
    using Response = typename Lane<Kind>::Response;
    const Kind& kind = lane.kind;
    const std::function<void()> malformedResponse = [] { contracts::raise(Kind::Error::malformedResponse); };
    const std::string noun(kind.noun);
    TaskAssignment task = heldPinnedTask(kind.modelID, "Unknown " + noun + " model");
    asio::awaitable<json::Json> reading = readPayloadObject(task);
    const json::Json payload = co_await std::move(reading);

    PinnedSnapshot pin{std::string(kind.modelID),
                       std::string(kind.framework),
                       std::string(kind.repo),
                       std::string(kind.revision),
                       0.02,
                       "Fetching signed " + noun + "-model authorization\u2026",
                       "signed " + noun + " inventory does not match the compiled model pin",
                       0.04,
                       "Preparing verified public " + noun + "-model files (" + std::string(kind.firstUse) +
                           " on first use)\u2026",
                       "fresh signed " + noun + "-model authorization is unavailable or changed"};
    asio::awaitable<std::string> authorizing = authorizedPinnedSnapshot(std::move(pin), progress);
    const std::string signedManifestJSON = co_await std::move(authorizing);
    const Request request = lane.request(payload, task.id, signedManifestJSON);
    checkNotCancelled();

    progress(0.10, "Generating " + noun + " in the isolated no-network worker\u2026");
    std::string requestJSON = request.encode();
    if (requestJSON.size() > Request::kMaxRequestBytes) contracts::raise(Kind::Error::malformedRequest);
    asio::awaitable<xpc::Message> sent =
        callPolling(task.id, std::string(kind.method.name), std::move(requestJSON), lane.describe, progress);
    xpc::Message reply = co_await std::move(sent);
    auto [replyJSON, output] = XPCRunnerFrame::fileReplyParts(reply, malformedResponse);
    Response response = lane.checkedReply(replyJSON, request);

    std::optional<std::string> sha256;
    if constexpr (requires { response.outputSHA256; }) sha256 = response.outputSHA256;
    const OutputFile file{std::string(kind.filePrefix), std::string(kind.extension), std::string(kind.contentType),
                          0.96, "Uploading generated " + noun + "\u2026"};
    asio::awaitable<MediaRunnerIO::Delivery> delivering = deliverOutputFile(
        std::move(output), response.outputBytes, std::move(sha256), file, task, malformedResponse, progress);
    MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
    co_return Generated<Response>{std::move(task), std::move(response), std::move(delivery)};
  }

 private:
  // The request on a connection of its own while the service's stages are
  // polled and reported; the reply as the service gave it.
  asio::awaitable<xpc::Message> callPolling(std::string taskID, std::string method, std::string requestJSON,
                                            std::pair<double, std::string> (*describe)(const XPCExecutionProgress&),
                                            Progress progress);
};

// A runner of one generation kind: workload `W` of the served `Family`, its
// lane record and payload reader `Read`; the kind defines only its result.
template <const job_kinds::Workload& W, ServedCatalogStore::Family Family, const auto& Record, auto Read>
class GenerationKind : public SignedModelLane<W, MLXModelKind::vlm, Family, PinnedGenerationRunner> {
  using KindLane = PinnedGenerationRunner::Lane<std::remove_cvref_t<decltype(Record)>>;
  using Generated = PinnedGenerationRunner::Generated<typename KindLane::Response>;

 public:
  static constexpr std::size_t kReplyMaxBytes = Record.replyMaxBytes;
  using SignedModelLane<W, MLXModelKind::vlm, Family, PinnedGenerationRunner>::SignedModelLane;

  static std::pair<double, std::string> describe(const XPCExecutionProgress& progress) {
    return PinnedGenerationRunner::describeStage(progress, Record);
  }
  // The service's reply JSON checked against the request (checkedGeneration).
  static typename KindLane::Response checkedReply(const std::string& reply, const typename KindLane::Request& request) {
    return PinnedGenerationRunner::checkedGeneration(reply, request, Record);
  }

 protected:
  asio::awaitable<RunnerResult> doExecute(PinnedGenerationRunner::Progress progress) override {
    asio::awaitable<Generated> generating = this->generate(KindLane{Record, Read, &describe, &checkedReply}, progress);
    const Generated generated = co_await std::move(generating);
    progress(1.0, std::nullopt);
    co_return result(generated);
  }

 private:
  static RunnerResult result(const Generated& generated);
};

}  // namespace tolvane
