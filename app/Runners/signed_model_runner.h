// What the runners of a signed, verified model in the compute service share
// (chat, vision-language, embedding, rerank): the app around them, with empty
// members taking the app's own; the life of their one assignment, its cancel
// and teardown; the authorisation of the model by the signed model manifest,
// checked again after staging; the one request on a fresh connection; and
// the upload of a sealed answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_resource_profile.h"
#include "app/Models/served_catalog_store.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/model_request.h"
#include "app/Runners/model_resolution.h"
#include "app/Runners/service_job_runner.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/signed_manifest.h"
#include "app/provider_execution_policy.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

class MLXStagingTurns;
class ModelCacheAccess;
class Quarantine;
class TrustedDownload;
namespace result_document {
struct MeteredResult;
}
namespace xpc {
class Connection;
}

struct SignedModelRunnerEnvironment {
  ComputeServiceConnector connect;
  std::shared_ptr<SignedManifest> manifest;  // the app's one instance; required
  OfferingTables offering;
  // The available catalogue rows, in table order.
  std::function<std::vector<MLXCatalogEntry>()> availableEntries;
  // The model ids the served catalogue lists as verified for the runner's workload.
  std::function<std::set<std::string>()> servedIDs;
  // The model a request names (requested id, payload hint) resolved to its hub
  // repository; throws the owner-facing refusal.
  std::function<MLXModelConfiguration(const std::optional<std::string>&, const std::optional<std::string>&,
                                      const std::string& defaultPrompt)>
      configuration;
  std::optional<HostCompute> host;
  std::filesystem::path hubCacheRoot;
  std::shared_ptr<ModelCacheAccess> cacheGate;
  std::shared_ptr<const TrustedDownload> download;
  // Where refused task-input downloads are recorded; none records nothing.
  std::shared_ptr<Quarantine> quarantine;
  // Chat: the app's one line of model stages.
  MLXStagingTurns* stagingTurns = nullptr;
  // Vision-language: where the bounded input file is written; empty: the
  // system's temporary directory.
  std::filesystem::path temporaryDirectory;
  // Vision-language: only a snapshot already verified in the shared store may
  // run (the command-line self-test); never seeded from the hub cache nor fetched.
  bool verifiedCacheOnly = false;
};

// What makes the shared steps one runner's.
struct SignedModelValues {
  const char* workloadID;
  MLXModelKind kind;
  ServedCatalogStore::Family family;
  // The words in the runner's messages: "embedding", "rerank", "MLX", "MLX VLM".
  const char* subject;
  // Embedding and rerank: the whole text prepare() refuses with, and the input's cap.
  const char* prepareRefusal = "";
  std::size_t payloadMaxBytes = 0;
  // Kinds with a plain and a sealed road: prepare holds any task (a cancelled
  // id is the cancellation error), else only the kind's own workload (another,
  // or a cancelled id, is notPrepared).
  bool preparesAnyTask = false;
};

// One assignment at a time on the GPU engine slot. A cancel records the task
// and, for the held task, asks the service to end it and stops any fetch,
// stage or wait of the runner at once; teardown asks the service to end a
// request still running and forgets it all.
class SignedModelRunner : public ServiceJobRunner {
 public:
  // How old a fetched model manifest may be, and how long a fetch may take.
  static constexpr exec::Duration kManifestMaxAge = std::chrono::seconds(120);
  static constexpr exec::Duration kManifestTimeout = std::chrono::seconds(10);
  static constexpr char kColdQualificationMode[] = "marketplace_standard_mlx_cold_qualification";
  static constexpr char kVerifiedCacheOnlyMode[] = "marketplace_standard_verified_cache_only";
  // The early input check's stand-in for the manifest: the request limits
  // hold before any manifest or model work.
  static constexpr char kProbeManifest[] = "\x01";

  // Stages the snapshot at `destination` and returns the folder to use: from
  // the pinned hub-cache snapshot when one lies there (falling back to the
  // stager with it as a local source), else from the stager alone. `turns`
  // null: no staging turn is taken.
  static asio::awaitable<std::filesystem::path> stageSnapshot(exec::TaskContext context, MLXStagingTurns* turns,
                                                              ModelSnapshotDescriptor descriptor,
                                                              MLXCatalogEntry entry, std::filesystem::path hubRoot,
                                                              std::filesystem::path destination, bool qualification,
                                                              bool contentHashOnCacheHit);

 protected:
  SignedModelRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment,
                    SignedModelValues values);

  // Embedding and rerank: a plain, assignment-scoped task of the runner's
  // workload, refused after any cancel.
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

  // Whether a cancel named this task.
  bool cancellationRequested(const std::string& taskId) const { return job_.isCancelled(taskId); }
  // The running execute()'s context, cancelled with the task.
  // Model files a source sent unlike their signed descriptor go to the quarantine log.
  exec::TaskContext jobContext() const;
  const exec::CancelToken& jobToken() const { return job_.token; }
  HostCompute host() const;
  const TrustedDownload& downloader() const;
  ModelCacheAccess& cacheGate() const;
  std::string message(const char* what) const;

  // ---- Language models

  // The language model a job asks for: the assignment's requirement model id,
  // and the payload's "model" when it is a text as the hint, resolved for this
  // runner's kind with the default chat prompt. The resolution's refusals pass on.
  MLXModelConfiguration modelConfiguration(const TaskAssignment& task, const json::Json& payload) const;
  // The first available catalogue row of the configuration's repository.
  std::optional<MLXCatalogEntry> catalogEntry(const MLXModelConfiguration& configuration) const;

  // ---- Chat and vision-language

  // The execution mode names a cold qualification run.
  static bool coldQualification(const TaskAssignment& task) { return task.executionMode == kColdQualificationMode; }
  // The assignment asks to run only from the verified model cache.
  static bool verifiedCacheOnlyRequested(const TaskAssignment& task) {
    return task.requirements.verifiedModelCacheOnly.value_or(false) || task.executionMode == kVerifiedCacheOnlyMode;
  }
  // The held task for execute(): notPrepared without one, the cancellation
  // error once cancelled; a verified-cache-only request must pass the
  // execution policy.
  TaskAssignment heldTaskForExecution() const;
  // The signed model manifest (fetched again for a sealed job), or for a cold
  // qualification run the assignment's qualification manifest; a plain job
  // records how long it took.
  asio::awaitable<SignedManifest::Document> authorize(TaskAssignment task, bool coldQualification, bool sealed,
                                                      Progress progress);
  // The document's snapshot of `entry`, which must match the compiled pin.
  ModelSnapshotDescriptor pinnedDescriptor(const SignedManifest::Document& document, const MLXCatalogEntry& entry,
                                           bool coldQualification) const;
  // A document too old to use again is fetched anew; it must still name the
  // staged snapshot.
  asio::awaitable<SignedManifest::Document> keepFresh(SignedManifest::Document document,
                                                      ModelSnapshotDescriptor staged, std::string modelID,
                                                      TaskAssignment task, bool coldQualification);
  // A sealed job's model: the manifest fetched again, the pinned snapshot of
  // `entry` it names staged (reported at `preparingAt`) and re-hashed in full;
  // returns the manifest fetched after, which must still name it.
  asio::awaitable<SignedManifest::Document> authorizeAndStageSealed(TaskAssignment task, MLXCatalogEntry entry,
                                                                    double preparingAt, Progress progress);
  // The same for any job: the snapshot staged from the pinned hub-cache copy
  // when one lies there (else fetched), verified in full, and the manifest
  // fetched again, which must still name it (else modelLoadFailed with `changed`).
  asio::awaitable<SignedManifest::Document> stageFromHubAndAuthorizeAgain(TaskAssignment task,
                                                                          ModelSnapshotDescriptor descriptor,
                                                                          MLXCatalogEntry entry, std::string changed);
  // The worker's request, its time recorded as "worker_ms". When it fails,
  // `afterFailure` runs first: the runner's own care of the model files the
  // worker used (it must not throw).
  template <class Reply>
  asio::awaitable<Reply> timedWorker(asio::awaitable<Reply> request, std::function<void()> afterFailure) {
    const exec::MonotonicTime start = executionContext().clock().monotonicNow();
    std::optional<Reply> reply;
    std::exception_ptr failure;
    try {
      reply = co_await std::move(request);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      afterFailure();
      std::rethrow_exception(failure);
    }
    recordWorkerTime(start);
    co_return std::move(*reply);
  }
  // One request with a copy of the input's handle `fd` (the caller keeps and
  // closes its own; none when `fd` is negative) on the runner's connection,
  // after a last cancel check; the reply as received.
  asio::awaitable<xpc::Message> callWithInput(std::string method, std::string requestJSON, int fd = -1);
  // Uploads a sealed answer, checked in full by the caller, and completes
  // `result` with where it went.
  asio::awaitable<RunnerResult> uploadSealedResult(std::string ciphertext, std::string putURL, RunnerResult result,
                                                   Progress progress);

  // The descriptor's snapshot staged into the shared store and verified in
  // full, then the manifest fetched again, which must still name it exactly
  // (else modelLoadFailed with `changed`); returns that manifest's signed
  // envelope, which the service receives.
  asio::awaitable<std::string> stageAndAuthorizeAgain(ModelSnapshotDescriptor descriptor, std::string modelID,
                                                      std::string changed);

  // A lane with one compiled snapshot: the manifest fetched afresh must name
  // exactly the pin for `modelID` (else modelLoadFailed with `mismatch`),
  // then the snapshot is staged and authorised again (else `changed`). The
  // two progress reports carry `fetching` and `preparing`.
  struct PinnedSnapshot {
    std::string modelID, framework, repo, revision;
    double fetchingFraction = 0;
    std::string fetching;
    std::string mismatch;
    double preparingFraction = 0;
    std::string preparing;
    std::string changed;
  };
  asio::awaitable<std::string> authorizedPinnedSnapshot(PinnedSnapshot pin, Progress progress);
  // The held task at the start of such a lane's execute(): notPrepared when
  // there is none or it was cancelled; arms the job's token; a requirement
  // naming another model is refused as "<unknownModel> '<id>' — available:
  // <modelID>".
  TaskAssignment heldPinnedTask(std::string_view modelID, std::string_view unknownModel);
  // Throws the cancellation error once the held task or the run was cancelled.
  void checkNotCancelled() const;
  // Where a lane's output file goes: "<prefix><uuid><extension>" in the
  // task's scratch directory, delivered as `contentType` after the report
  // (`uploadingFraction`, `uploading`).
  struct OutputFile {
    std::string prefix;
    std::string extension;
    std::string contentType;
    double uploadingFraction = 0;
    std::string uploading;
  };
  // The reply's file behind `output`: a regular file of exactly `bytes`
  // (else `malformed`, which must throw), copied into the task's scratch
  // directory, its lower-case hex SHA-256 compared with `sha256` when one is
  // given, then delivered (uploaded, inline, or a self-test's digest) unless
  // the held task was cancelled meanwhile; the copy is removed on every way out.
  asio::awaitable<MediaRunnerIO::Delivery> deliverOutputFile(posix::UniqueFd output, std::int64_t bytes,
                                                             std::optional<std::string> sha256, OutputFile file,
                                                             TaskAssignment task, std::function<void()> malformed,
                                                             Progress progress);

  // ---- Embedding and rerank

  struct PlainJob {
    TaskAssignment task;
    MLXCatalogEntry entry;
    std::string signedManifestJSON;  // the manifest fetched after staging, which the request carries
  };
  // The steps before the request: the held task (notPrepared when there is
  // none or it was cancelled), its model (of this runner's kind and listed as
  // verified by the served catalogue), the input object handed to
  // `takeInput` (which checks it against the request limits before any
  // manifest or model work), and the model authorised, staged, verified and
  // authorised again.
  asio::awaitable<PlainJob> preparePlainJob(std::function<void(const json::Json&, const TaskAssignment&)> takeInput,
                                            Progress progress);
  // The last checks, then one request on a fresh connection, invalidated and
  // forgotten whatever the outcome. A reply without data calls `malformed`.
  asio::awaitable<std::string> sendPlainRequest(std::string method, std::string requestJSON,
                                                std::function<void()> malformed, Progress progress);
  // The inline result of a checked reply, with the worker's residency
  // recorded; it meters the reply's tokens as "tokens_in" beside `metering`.
  RunnerResult completed(const TaskAssignment& task, const result_document::MeteredResult& reply,
                         std::map<std::string, double> metering, const Progress& progress) const;

  // An embedding or rerank job whole, for the kind's record (a
  // job_kinds::TextScoringLane): the input `inputOf` reads from the input
  // object (checked before any manifest or model work), the prepared job,
  // the request for its task, model and manifest with the input set by
  // `fill` and the task's residency, sent on the kind's method (a reply
  // without data raises its malformedResponse), the reply checked by
  // `checked`, and the inline result (completed) metering the request's
  // counted texts.
  template <class Kind, class Input, class Fill, class Request = typename decltype(Kind::method)::Request,
            class Response = typename decltype(Kind::method)::Response>
  asio::awaitable<RunnerResult> runPlainJob(const Kind& kind,
                                            Input (*inputOf)(const json::Json&, const TaskAssignment&), Fill fill,
                                            Response (*checked)(const std::string&, const Request&),
                                            Progress progress) {
    Input input;
    const auto takeInput = [&input, inputOf](const json::Json& object, const TaskAssignment& task) {
      input = inputOf(object, task);
    };
    asio::awaitable<PlainJob> preparing = preparePlainJob(takeInput, progress);
    PlainJob job = co_await std::move(preparing);
    const Request request = modelRequest<Request>(job.task.id, job.entry.id, std::move(job.signedManifestJSON),
                                                  [&](Request& r) {
                                                    fill(r, std::move(input));
                                                    r.residentIdleSeconds = job.task.residentIdleSeconds;
                                                  });
    asio::awaitable<std::string> sending =
        sendPlainRequest(std::string(kind.method.name), request.encode(),
                         [] { contracts::raise(Kind::Error::malformedResponse); }, progress);
    const std::string reply = co_await std::move(sending);
    const Response response = checked(reply, request);
    std::map<std::string, double> metering{
        {std::string(kind.meter), static_cast<double>((request.*kind.counted).size())}};
    co_return completed(job.task, response, std::move(metering), progress);
  }
  // Such a kind's reply: at most the request's kReplyMaxBytes, decoded and
  // answering the request, else the kind's malformedResponse.
  template <class Kind, class Request = typename decltype(Kind::method)::Request>
  static auto checkedScoringReply(const Kind&, const std::string& reply, const Request& request) {
    return decodeReplyFor<typename decltype(Kind::method)::Response>(reply, Request::kReplyMaxBytes, request,
                                                                     Kind::Error::malformedResponse);
  }

  // The input object: the inline JSON or the downloaded file (removed right
  // after the read), capped, parsed, its inner "payload" object when there is
  // one, and its "model" checked against the assignment.
  asio::awaitable<json::Json> readPayloadObject(TaskAssignment task);

  SignedModelRunnerEnvironment env_;
  const SignedModelValues values_;

 private:
  void recordWorkerTime(exec::MonotonicTime start) const;
  MLXCatalogEntry authorizedEntry(const TaskAssignment& task) const;
  asio::awaitable<std::string> prepareSignedModel(TaskAssignment task, MLXCatalogEntry entry, Progress progress);
  asio::awaitable<SignedManifest::Document> fetchDocument(TaskAssignment task, exec::TaskContext context,
                                                          bool coldQualification, bool forceRefresh);
};

// A signed-model kind with a plain and a sealed road: prepare holds the tasks
// the values' preparesAnyTask names; execute takes the held task's road once
// heldTaskForExecution's checks pass. A kind whose own checks come first, or
// whose held task is taken otherwise, calls takeRoad after them.
class SignedTwoRoadRunner : public SignedModelRunner {
 protected:
  using SignedModelRunner::SignedModelRunner;

  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<RunnerResult> takeRoad(TaskAssignment task, Progress progress);
  virtual asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) = 0;
  virtual asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) = 0;
};

// Which tasks a signed-model lane's prepare holds (preparesAnyTask).
enum class SignedModelHolding { ownWorkload, anyTask };

// A runner of workload `W` whose shared steps run the catalogue's `Model`
// kind of the served `Family`, with the record's subject, refusal and
// payload cap: the values and the constructor every such runner would
// otherwise write again.
template <const job_kinds::Workload& W, MLXModelKind Model, ServedCatalogStore::Family Family,
          class Base = SignedModelRunner, SignedModelHolding Holding = SignedModelHolding::ownWorkload>
class SignedModelLane : public KindRunner<W, Base> {
 public:
  static constexpr SignedModelValues kValues{W.id,
                                             Model,
                                             Family,
                                             W.subject,
                                             W.prepareRefusal,
                                             W.payloadMaxBytes,
                                             Holding == SignedModelHolding::anyTask};

  SignedModelLane(asio::any_io_executor executor, SignedModelRunnerEnvironment environment)
      : KindRunner<W, Base>(std::move(executor), std::move(environment), kValues) {}
};

// A runner of one text-scoring kind (embedding, rerank): workload `W` on the
// catalogue's `Model` kind of the served `Family`, driven by its lane record
// on the plain road. The kind defines only how its `Input` is read and the
// request fields it sets.
template <const job_kinds::Workload& W, MLXModelKind Model, ServedCatalogStore::Family Family, const auto& Record,
          class Input>
class TextScoringKind : public SignedModelLane<W, Model, Family> {
  using Method = decltype(std::remove_cvref_t<decltype(Record)>::method);
  using Request = typename Method::Request;

 public:
  using SignedModelLane<W, Model, Family>::SignedModelLane;

  // The input of an object (after readPayloadObject); input faults are
  // RunnerError::executionFailed, and the input is probe-checked against the
  // request limits with the assignment's task and model ids.
  static Input inputOf(const json::Json& object, const TaskAssignment& task);
  // The service's reply to `request`, refused as malformed above the
  // request's kReplyMaxBytes, undecodable or failing the contract's check.
  static typename Method::Response checkedReply(const std::string& reply, const Request& request) {
    return SignedModelRunner::checkedScoringReply(Record, reply, request);
  }

 protected:
  asio::awaitable<RunnerResult> doExecute(SignedModelRunner::Progress progress) override {
    return this->runPlainJob(Record, &inputOf, &setInput, &checkedReply, std::move(progress));
  }

 private:
  static void setInput(Request& request, Input input);
};

namespace SignedModelAuthorization {

std::int64_t millisecondsSince(const exec::Clock& clock, exec::MonotonicTime start);
// Whether the document was fetched and signed recently enough to use again.
bool isRecent(const SignedManifest::Document& document, const exec::Clock& clock);

}  // namespace SignedModelAuthorization
}  // namespace tolvane
