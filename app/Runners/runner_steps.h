// The steps that the runners of several job kinds take alike, written once:
// the choice between a kind's plain and sealed road, prepare's workload
// check, the sealed call around the task's manifest,
// the checks every reply passes, and the upload of a sealed output. A kind
// keeps what is its own: its requests, its extra checks, its texts.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Runners/sealed_result.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {

namespace RunnerSteps {

// A record read back from JSON text or an object; anything that does not
// decode calls `malformed` (which must throw).
template <class Record, class Malformed>
Record decoded(const json::Json& object, Malformed&& malformed) {
  try {
    return Record::fromJson(object);
  } catch (const std::exception&) {
    malformed();
  }
  throw std::logic_error("malformed reply handler returned");
}
using ::tolvane::decodedText;

// Whether a sealed reply speaks for this task, names the kind's sealed
// engine and reports a finite duration of at least zero.
template <class Response>
bool sealedReplyFor(const Response& response, const std::string& taskID, std::string_view engine) {
  return response.taskID == taskID && response.engineUsed == engine && std::isfinite(response.durationSeconds) &&
         response.durationSeconds >= 0;
}

// `bytes` written in one step to a new private file "<prefix><UUID>" (0600,
// never through a link) in `directory`, by default the temporary directory;
// RunnerError executionFailed `cannotCreate` when it cannot be, with nothing
// left behind.
std::filesystem::path writePrivateFile(const std::vector<std::uint8_t>& bytes, const std::string& prefix,
                                       const std::string& cannotCreate, std::filesystem::path directory = {});

// The result of a job whose output now lies at `uri`.
RunnerResult uploadedResult(const std::string& taskID, std::string uri, double durationSeconds, std::string engineUsed,
                            std::optional<std::map<std::string, double>> metering = std::nullopt);

}  // namespace RunnerSteps

// A runner of a kind with a plain and a sealed road: execute takes the held
// task's road, and the runner waits for the kind's engine slot. A kind that
// names its workload id holds only tasks of that id (acceptFor); one that
// names none, any task the frame holds.
class TwoRoadRunner : public XPCRunnerFrame {
 protected:
  // What execute answers when no task is held.
  enum class WithoutTask { notPrepared, cancelled };

  TwoRoadRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment, EngineClass engine,
                std::string_view workloadID = {}, WithoutTask withoutTask = WithoutTask::notPrepared);

  asio::awaitable<void> doPrepare(TaskAssignment task) override;

  // A runner whose own checks come before the road calls this one after them.
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return engine_; }
  virtual asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) = 0;
  virtual asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) = 0;

  // Whether a sealed task is of this workload, of the sealed shape
  // (sealedShapeValid) and carries an execution manifest of at most
  // `manifestMaxBytes`.
  static bool sealedTaskValid(const TaskAssignment& task, std::string_view workloadID, std::size_t manifestMaxBytes);
  // The same as RunnerError executionFailed: "Malformed sealed <name>
  // assignment", else "Sealed <name> manifest exceeds its cap".
  static void requireSealedTask(const TaskAssignment& task, std::string_view workloadID, std::size_t manifestMaxBytes,
                                const std::string& name);

  // Prepare of a kind that serves one workload id: another id, or an id
  // cancelled before, is notPrepared; else the task is held.
  void acceptFor(TaskAssignment task, std::string_view workloadID);

  // The plain reply's JSON (at most `maximumBytes`) as `Response`, valid and
  // for this task; anything else raises `malformed`.
  template <class Response, class Error>
  static Response plainReply(const xpc::Message& reply, std::size_t maximumBytes, Error malformed,
                             const TaskAssignment& task) {
    if (reply.blobs.empty() || reply.blobs[0].size() > maximumBytes) contracts::raise(malformed);
    auto response = RunnerSteps::decodedText<Response>(std::string(reply.blobs[0].begin(), reply.blobs[0].end()),
                                                       [&] { contracts::raise(malformed); });
    response.validate();
    if (response.taskID != task.id) contracts::raise(malformed);
    return response;
  }

  // The kind's sealed request around the task's execution manifest, sent with
  // the ciphertext's handle.
  template <class SealedRequest>
  asio::awaitable<xpc::Message> callSealed(std::string_view method, const TaskAssignment& task,
                                           posix::UniqueFd ciphertext) {
    SealedRequest request;
    request.signedManifestJSON = task.sealedExecution->signedManifestJSON;
    return executeSealedIsolated(std::string(method), request.encode(), std::move(ciphertext));
  }

  // The sealed request sent (callSealed) and its reply taken apart: the
  // encrypted output's handle and the response decoded from at most
  // `maxBytes` of JSON; anything missing or undecodable calls `malformed`
  // (which must throw).
  template <class SealedRequest, class SealedResponse>
  asio::awaitable<std::pair<posix::UniqueFd, SealedResponse>> exchangeSealed(std::string_view method,
                                                                             TaskAssignment task,
                                                                             posix::UniqueFd ciphertext,
                                                                             std::size_t maxBytes,
                                                                             std::function<void()> malformed) {
    asio::awaitable<xpc::Message> sent = callSealed<SealedRequest>(method, task, std::move(ciphertext));
    xpc::Message reply = co_await std::move(sent);
    auto [object, output] = sealedReplyParts(reply, maxBytes, malformed);
    SealedResponse response = RunnerSteps::decoded<SealedResponse>(object, malformed);
    co_return std::pair<posix::UniqueFd, SealedResponse>{std::move(output), std::move(response)};
  }

  // Where and how a kind's sealed output goes.
  struct SealedUpload {
    std::string kind;  // names the scratch copy "sealed-xpc-<kind>-<uuid>.bin"
    std::int64_t maximumBytes = 0;
    std::function<void()> malformed;  // throws
    double fraction = 0.88;
    std::string message;
    std::string contentType = "application/json";
  };
  // A checked sealed reply delivered: its output descriptor validated, the
  // ciphertext behind `output` uploaded unread (uploadSealedOutput), progress
  // 1.0, and the result naming it with `metering`.
  template <class Response>
  asio::awaitable<RunnerResult> deliverSealed(TaskAssignment task, posix::UniqueFd output, Response response,
                                              SealedUpload upload, Progress progress,
                                              std::optional<std::map<std::string, double>> metering = std::nullopt) {
    response.outputDescriptor.validate();
    asio::awaitable<std::string> uploading =
        uploadSealedOutput(output.get(), task.id, upload.kind, response.outputDescriptor.ciphertextBytes,
                           upload.maximumBytes, upload.malformed, task.sealedExecution->outputPutURL, progress,
                           upload.fraction, upload.message);
    const std::string uri = co_await std::move(uploading);
    progress(1.0, std::nullopt);
    co_return sealedResult(response, task.id, uri, upload.contentType, std::move(metering));
  }

 private:
  EngineClass engine_;
  std::string_view workloadID_;
  WithoutTask withoutTask_;
};

}  // namespace tolvane
