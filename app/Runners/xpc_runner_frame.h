// The shared shape of the runners that turn one assignment into one job of
// the compute service: prepare holds the task (a cancelled id is refused);
// execute gathers the inputs, authorises the model where the job runs one,
// sends one request over a fresh connection, waits for its one reply, checks
// it, moves any output on and returns the result; cancel and teardown reach
// the service through the connection of the request in flight. Sealed jobs
// take a second road on which the app only moves ciphertext.
//
// A runner derives from XPCRunnerFrame and writes only what it does
// differently: its request and reply records, its texts and its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/compute_service_link.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Networking/trusted_download_error.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/service_job_runner.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/signed_manifest.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {

class TrustedDownload;

struct XPCRunnerEnvironment {
  ComputeServiceConnector connect;
  // The app's one signed model manifest; required by runners that run a model.
  std::shared_ptr<SignedManifest> manifest;
  // Null: TrustedDownload::shared().
  std::shared_ptr<const TrustedDownload> download;
  // Told after a snapshot was staged into the shared model store
  // ("tv.modelCacheChanged"); may be empty.
  std::function<void()> modelCacheChanged;
};

// One runner's model: the id and workload the signed manifest must authorise,
// the snapshot pin compiled into the runner, and the runner's texts.
struct ModelAuthorization {
  std::string modelID;
  std::string workloadID;
  std::string framework;
  std::string repo;
  std::string revision;
  std::string authorizingMessage;  // progress 0.03
  std::string stagingMessage;      // progress 0.08
  std::string pinMismatch;         // modelLoadFailed when the manifest's snapshot is not the pin
  std::string changed;             // modelLoadFailed when the fresh manifest no longer names it
};

namespace ModelAuthorizationSteps {

inline constexpr exec::Duration kManifestMaxAge = std::chrono::seconds(120);
inline constexpr exec::Duration kManifestTimeout = std::chrono::seconds(10);

// Whether a fresh document still names exactly the staged snapshot: same
// framework, repository, revision, files, size and tree digest.
bool stillAuthorizes(const SignedManifest::Document& fresh, const ModelSnapshotDescriptor& staged,
                     const std::string& modelID, const std::string& workloadID);

// The descriptor's snapshot staged into the shared store and verified in
// full, then the manifest fetched again (forced), which must still name it
// exactly (else modelLoadFailed with `changed`); returns that manifest's
// signed envelope, which the service receives.
asio::awaitable<std::string> stageAndAuthorizeAgain(exec::TaskContext context, std::shared_ptr<SignedManifest> manifest,
                                                    ModelSnapshotDescriptor descriptor, std::string modelID,
                                                    std::string workloadID, std::string changed,
                                                    std::function<void()> modelCacheChanged = nullptr);

}  // namespace ModelAuthorizationSteps

class XPCRunnerFrame : public ServiceJobRunner {
 public:
  // The largest sealed output read into memory (4 MiB + 16).
  static constexpr std::int64_t kSealedInMemoryMaxBytes = 4'194'320;
  static constexpr std::size_t kCopyPieceBytes = 1'048'576;

  // A sealed assignment carries no plain input or result field, and its
  // sealed manifest, input URI and output URL are all present.
  static bool sealedShapeValid(const TaskAssignment& task);
  // The size of the regular file behind `fd` when it is at most `maximum`.
  static std::optional<std::int64_t> fileSize(int fd, std::int64_t maximum);
  // The sealed output read whole: a regular file of exactly `expected` bytes,
  // at most kSealedInMemoryMaxBytes; anything else calls `malformed` (which
  // must throw); a kind whose service bounds its output otherwise names its
  // own `maximum`. Read errors pass on.
  static std::string readSealedOutput(int fd, std::int64_t expected, const std::function<void()>& malformed,
                                      std::int64_t maximum = kSealedInMemoryMaxBytes);
  // `fd` copied from offset 0 in 1 MiB pieces into the new file `target`
  // (0600), exactly `expected` bytes: more or fewer calls `malformed`. The
  // copy is removed on every failure.
  static void copyOutput(int fd, const std::filesystem::path& target, std::int64_t expected,
                         const std::function<void()>& malformed);
  // A sealed reply's parts: blobs[0] (at most `maxBytes`) parsed as JSON, and
  // the ciphertext's handle fds[0]; anything missing or unreadable calls
  // `malformed` (which must throw).
  static std::pair<json::Json, posix::UniqueFd> sealedReplyParts(xpc::Message& reply, std::size_t maxBytes,
                                                                 const std::function<void()>& malformed);
  // A plain reply with its output file: blobs[0] as text and the file's
  // handle fds[0]; either missing calls `malformed` (which must throw).
  static std::pair<std::string, posix::UniqueFd> fileReplyParts(xpc::Message& reply,
                                                                const std::function<void()>& malformed);
  // A sealed output too large for memory, copied into the task's scratch
  // directory as "sealed-xpc-<kind>-<uuid>.bin".
  static std::filesystem::path materializeSealedOutput(int fd, const std::string& taskID, const std::string& kind,
                                                       std::int64_t expectedBytes,
                                                       const std::function<void()>& malformed);

  // The sealed output behind `fd`: a regular file of exactly `expected` and
  // at most `maximum` bytes (else `malformed`, which must throw), copied into
  // the task's scratch directory, reported at `fraction` with `message`, then
  // uploaded to `putURL` unread; the copy is removed on every way out.
  // Returns the uploaded result's URI.
  static asio::awaitable<std::string> uploadSealedOutput(int fd, std::string taskID, std::string kind,
                                                         std::int64_t expected, std::int64_t maximum,
                                                         std::function<void()> malformed, std::string putURL,
                                                         Progress progress, double fraction, std::string message);

 protected:
  XPCRunnerFrame(asio::any_io_executor executor, XPCRunnerEnvironment environment);

  // The frame's minimal form: a cancelled id is refused with the cancellation
  // error, else the task is held.
  asio::awaitable<void> doPrepare(TaskAssignment task) override;

  // The held task at the start of execute(): notPrepared without one, the
  // cancellation error once cancelled. Arms the job's token for this run.
  TaskAssignment heldTask();
  // Throws the cancellation error when the held task was cancelled meanwhile.
  void checkNotCancelled() const;
  exec::TaskContext jobContext() const { return executionContext().withToken(job_.token); }
  const exec::CancelToken& jobToken() const { return job_.token; }
  const TrustedDownload& downloader() const;

  // The model authorised, staged, verified and authorised again; returns the
  // fresh manifest's signed envelope for the request. Progress 0.03 and 0.08.
  asio::awaitable<std::string> authorizeModel(ModelAuthorization model, Progress progress);

  // One plain request with the input file's descriptor (none when it is not
  // valid) on a fresh connection;
  // the connection is invalidated and forgotten whatever the outcome. The
  // reply as received (the service's errors pass on).
  asio::awaitable<xpc::Message> executeIsolated(std::string method, std::string requestJSON, posix::UniqueFd input);
  // The same with the file at `input` opened for reading (openForReading).
  asio::awaitable<xpc::Message> executeIsolated(std::string method, std::string requestJSON,
                                                const std::filesystem::path& input);
  // The same for the sealed road, with the ciphertext's descriptor.
  asio::awaitable<xpc::Message> executeSealedIsolated(std::string method, std::string requestJSON,
                                                      posix::UniqueFd ciphertext) {
    return executeIsolated(std::move(method), std::move(requestJSON), std::move(ciphertext));
  }
  // The sealed input downloaded (purpose sealedFileCiphertext) into the task's
  // scratch directory.
  asio::awaitable<std::filesystem::path> fetchSealedCiphertext(TaskAssignment task);

  // Kinds whose input and result travel inside the request and reply JSON:
  // one request without a file on a fresh connection (invalidated and
  // forgotten whatever the outcome); the reply's data, none when it had none.
  asio::awaitable<std::optional<std::string>> requestInline(std::string method, std::string requestJSON);
  // The sealed input downloaded with `purpose` and read whole; the download
  // is removed on every way out. Empty or above `maxBytes` calls `exceeds`
  // (which must throw).
  asio::awaitable<std::string> fetchSealedInline(TaskAssignment task, TrustedDownloadPurpose purpose,
                                                 std::uintmax_t maxBytes, std::function<void()> exceeds);
  // A checked sealed reply's ciphertext uploaded to the task's output URL
  // (progress 0.85 "Uploading sealed result…", then 1.0) and the result that
  // names it: the reply's duration and engine, `metering`, a JSON output.
  asio::awaitable<RunnerResult> deliverSealedInline(TaskAssignment task, sealed::InlineResponseHead response,
                                                    std::map<std::string, double> metering, Progress progress);
  // A sealed road whose ciphertext travels inside the request and the reply.
  struct SealedInlineLane {
    std::string_view subject;  // in the texts: "rerank", "translation", "language"
    std::size_t manifestMaxBytes;
    TrustedDownloadPurpose purpose;
    std::uintmax_t inputMaxBytes;
    std::string_view method;
  };
  // The sealed assignment checked (`ownsKind` and its shape, else "Malformed
  // sealed <subject> assignment"; its manifest within the cap, else "Sealed
  // <subject> manifest exceeds its cap"), its input fetched within the cap and
  // sent with the manifest; the reply decoded (else `malformed`), then
  // refused as `malformed` unless `replyMatches` holds and the ciphertext has
  // its descriptor's size; the descriptor validated and the ciphertext
  // delivered with the metering `meter` takes from the reply.
  template <class Request, class Response, class Case, class Matches, class Meter>
  asio::awaitable<RunnerResult> runSealedInline(TaskAssignment task, bool ownsKind, SealedInlineLane lane,
                                                Case malformed, Matches replyMatches, Meter meter,
                                                Progress progress) {
    const std::string subject(lane.subject);
    if (!ownsKind || !sealedShapeValid(task))
      throw RunnerError::executionFailed("Malformed sealed " + subject + " assignment");
    const SealedExecutionAssignment sealed = *task.sealedExecution;
    if (sealed.signedManifestJSON.size() > lane.manifestMaxBytes)
      throw RunnerError::executionFailed("Sealed " + subject + " manifest exceeds its cap");

    progress(0.05, std::string("Fetching sealed input\u2026"));
    asio::awaitable<std::string> fetching =
        fetchSealedInline(task, lane.purpose, lane.inputMaxBytes, [subject] {
          throw RunnerError::executionFailed("Sealed " + subject + " input exceeds its cap");
        });
    Request request;
    request.signedManifestJSON = sealed.signedManifestJSON;
    request.inputCiphertext = co_await std::move(fetching);

    progress(0.2, "Starting sealed " + subject + " worker\u2026");
    asio::awaitable<std::optional<std::string>> sent = requestInline(std::string(lane.method), request.encode());
    const auto response = decodeInlineReply<Response>(co_await std::move(sent), malformed);
    if (!replyMatches(response) ||
        static_cast<std::int64_t>(response.outputCiphertext.size()) != response.outputDescriptor.ciphertextBytes)
      contracts::raise(malformed);
    response.outputDescriptor.validate();

    asio::awaitable<RunnerResult> delivery = deliverSealedInline(task, response, meter(response), std::move(progress));
    co_return co_await std::move(delivery);
  }

  // The result of a plain reply delivered inline ("inline://result/<id>").
  static RunnerResult inlineResult(const TaskAssignment& task, double durationSeconds, std::string engineUsed,
                                   std::string resultJSON, std::map<std::string, double> metering);
  // A downloaded sealed input, open for reading; the file is removed when
  // this goes. `size`: fileSize(fd, the caller's maximum).
  struct SealedInputFile {
    std::filesystem::path path;
    posix::UniqueFd fd;
    std::optional<std::int64_t> size;
    SealedInputFile(std::filesystem::path file, std::int64_t maximum);
    SealedInputFile(SealedInputFile&& other) noexcept;
    SealedInputFile& operator=(SealedInputFile&&) = delete;
    ~SealedInputFile();
  };
  asio::awaitable<SealedInputFile> openSealedInput(TaskAssignment task, std::int64_t maximum);

  XPCRunnerEnvironment env_;
};

// A file opened for reading, without following a link; errors thrown.
posix::UniqueFd openForReading(const std::filesystem::path& file);

}  // namespace tolvane
