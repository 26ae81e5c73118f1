/*
 * Runs chat jobs on an MLX language model in the compute service, along a plain road and a sealed
 * one. Both settle the catalogue row, authorise it against the signed manifest and get the
 * snapshot ready before they send one request through call(). The plain road also refreshes an
 * ageing manifest after staging and can stream text while it waits. The sealed road fetches the
 * prompt as ciphertext, streams nothing and uploads the encrypted answer. Both match the reply to
 * the task before they build a result. The connection of the running request is kept in the job
 * state for just as long as the call needs it.
 */
#include "app/Runners/xpc_mlx_llm_runner.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/Execution/chat_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Execution/xpc_generation_support.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Models/served_catalog_store.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/mlx_staging_turns.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_download_purposes.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Security/phase_telemetry.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/event.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using SignedModelAuthorization::millisecondsSince;

// The assignment's inline input as an object; none gives an empty object.
json::Json payloadOf(const TaskAssignment& task) {
  if (!task.inlineInputJSON) return json::Json::object();
  // Input that is present but cannot be read as an object is refused here, not treated as empty.
  std::optional<json::Json> payload = MediaRunnerIO::inlineObject(task);
  if (!payload) contracts::raise(XPCMLXLLMContractError::invalidPayload);
  return std::move(*payload);
}

// The poll loop of one request, owning what it reads; `ended` is set once it
// has stopped, so the call can wait for its last question.
asio::awaitable<void> pollChatText(std::shared_ptr<xpc::Connection> connection, std::string taskID,
                                   TokenStream::Sink sink, std::shared_ptr<exec::Clock> clock,
                                   exec::CancelToken token, exec::CancelToken replied, exec::Event ended) {
  // The destructor sets the event on each way out, including an exception from the loop. Without
  // it call() could wait forever for a loop that has already ended.
  struct SetOnExit {
    exec::Event event;
    ~SetOnExit() { event.set(); }
  } guard{std::move(ended)};
  // Copies of the shared pointers keep the connection and the clock alive for a question still in
  // flight; this coroutine runs detached and may outlast the call that started it.
  auto ask = [connection, taskID, clock](std::int64_t after) {
    return XPCGenerationSupport::queryText(connection, taskID, after, *clock);
  };
  co_await MLXChatRunnerSupport::pollText(ask, std::move(sink), *clock, std::move(token), std::move(replied));
}

}  // namespace

XPCMLXLLMRunner::XPCMLXLLMRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment)
    : SignedModelLane(std::move(executor), std::move(environment)) {
  // A caller may bring its own turns, as the tests do to hold one; otherwise the shared instance
  // makes the stages of different runners queue behind each other.
  if (!env_.stagingTurns) env_.stagingTurns = &MLXStagingTurns::shared();
}

// The checks that need no network come first: flags, payload, catalogue row and, for cache-only
// jobs, hardware. The manifest fetch, the staging and the worker follow in that order. Task and
// progress callback are taken by value because the coroutine frame has to own them across
// suspensions.
asio::awaitable<RunnerResult> XPCMLXLLMRunner::executePlain(TaskAssignment task, Progress progress) {
  const bool verifiedCacheOnly = verifiedCacheOnlyRequested(task);
  const bool coldQualification = SignedModelRunner::coldQualification(task);
  const exec::TaskContext context = jobContext();
  exec::Clock& clock = context.clock();
  const json::Json payload = payloadOf(task);
  if (task.requirements.stagingMLXBenchmarkDeviceID)
    throw RunnerError::modelLoadFailed("invalid staging benchmark assignment");

  MLXCatalogEntry entry;
  if (!coldQualification) {
    const std::optional<MLXCatalogEntry> found = catalogEntry(modelConfiguration(task, payload));
    // Finding a row is not enough: a known id may belong to a row of another kind, such as an
    // embedder, which cannot chat.
    if (!found || found->kind != MLXModelKind::llm)
      throw RunnerError::modelLoadFailed("requested MLX LLM is not in the pinned catalog");
    entry = *found;
  } else {
    // Qualification may run any row of the build's catalogue, offered or not.
    const auto& rows = MLXModelCatalog::entries();
    // A task without a model id matches no row and so ends in the same refusal as an unknown id.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const MLXCatalogEntry& e) {
      return task.requirements.modelId && e.id == *task.requirements.modelId && e.kind == MLXModelKind::llm;
    });
    if (row == rows.end()) throw RunnerError::modelLoadFailed("requested MLX LLM is not in the pinned catalog");
    entry = *row;
  }
  // A cache-only job has no staging step, so the machine is compared with the model's profile
  // here, before the manifest is fetched.
  if (verifiedCacheOnly) {
    const ModelResourceProfile profile = ModelDownloadAdmission::profile(entry, false);
    const HostCompute machine = host();
    if (const auto reason = profile.hardwareBlockReason(machine.memoryBytes, machine.admissionCores()))
      throw ModelResourceProfile::AdmissionError(*reason);
  }

  asio::awaitable<SignedManifest::Document> first = authorize(task, coldQualification, false, progress);
  // An asio awaitable can only be moved, so a named one has to be moved into the co_await.
  SignedManifest::Document document = co_await std::move(first);
  const ModelSnapshotDescriptor descriptor = pinnedDescriptor(document, entry, coldQualification);

  progress(0.08, std::string("Preparing verified public model files\u2026"));
  // Taken before the staging turn is awaited, so stage_ms includes the time spent queueing behind
  // other stages.
  const auto stageStart = clock.monotonicNow();
  // The directory follows from framework and tree hash, so jobs for the same snapshot share one
  // copy.
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  fs::path modelDirectory;
  if (!verifiedCacheOnly) {
    asio::awaitable<fs::path> stage = stageSnapshot(context, env_.stagingTurns, descriptor, entry, env_.hubCacheRoot,
                                                    destination, coldQualification, false);
    modelDirectory = co_await std::move(stage);
  } else {
    // Nothing is staged on this branch. The call gives back nothing that is used here, so a
    // snapshot that is not ready has to end the job by an exception.
    ModelSnapshotStager::requireCachedSnapshot(context, descriptor, destination);
    ModelStageTelemetry::emit(context, descriptor, "verified_cache", stageStart);
    modelDirectory = destination;
  }
  PhaseTelemetry::record(context, "stage_ms", millisecondsSince(clock, stageStart));

  // Queueing and staging can take minutes. A manifest more than two minutes old is fetched again
  // and must still name the same snapshot; after a wait of 121 s the test counts two fetches. The
  // request below then carries the newer envelope.
  asio::awaitable<SignedManifest::Document> again = keepFresh(document, descriptor, entry.id, task, coldQualification);
  document = co_await std::move(again);

  XPCMLXLLMRequest request;
  request.taskID = task.id;
  request.modelID = entry.id;
  request.signedManifestJSON = document->signedEnvelopeJSON;
  request.payloadJSON = payload.dump();  // object keys come out sorted
  request.residentIdleSeconds = task.residentIdleSeconds;
  // The batch fields are set only when the task has both a join key and a group; otherwise they
  // stay unset. The row limit follows from this machine's memory.
  if (task.chatJoinKey() && task.batchGroup) {
    request.batchGroup = task.batchGroup;
    request.batchMaxRows = MLXChatRunnerSupport::batchMaxRows(host().memoryBytes);
  }
  // A request that breaks the contract fails here, before any connection is opened.
  request.validate();

  progress(0.18, std::string("Starting isolated no-network MLX worker\u2026"));
  // Only the cheap shape check after a failure; a full re-hash of a shared
  // snapshot runs under the removal lease and never for a cancelled job.
  const auto checkModel = [&] {
    // A cache-only job did not stage the files, so it does not remove them either.
    if (verifiedCacheOnly) return;
    try {
      ModelSnapshotStager::verifyStructure(descriptor, modelDirectory);
    } catch (const std::exception&) {
      // Errors of the clean-up are swallowed, so that the worker's own failure stays the one the
      // job reports.
      try {
        ModelSnapshotStager::discardIfDamaged(context, descriptor, modelDirectory, cacheGate());
      } catch (const std::exception&) {
      }
    }
  };
  // The sink comes from the context, a local of this frame that lives until the reply is in;
  // call() hands the detached poll loop its own copy of the sink.
  asio::awaitable<std::string> sent =
      call(std::string(job_kinds::kChat.plain), request.encode(), task.id, TokenStream::sink(context));
  asio::awaitable<std::string> working = timedWorker(std::move(sent), checkModel);
  const std::string reply = co_await std::move(working);

  XPCMLXLLMResponse response = decodedText<XPCMLXLLMResponse>(reply, XPCMLXLLMContractError::malformedResponse);
  response.validate();
  // A well-formed reply to another task or from another model is as useless as a broken one and
  // gets the same error.
  if (response.taskID != task.id || response.modelID != entry.id)
    contracts::raise(XPCMLXLLMContractError::malformedResponse);
  MLXChatRunnerSupport::recordWorkerMetrics(context, response, task.residentIdleSeconds);

  progress(1.0, std::nullopt);
  const std::map<std::string, double> metering{{"tokens_in", static_cast<double>(response.promptTokens)},
                                               {"tokens_out", static_cast<double>(response.completionTokens)}};
  co_return RunnerResult::inlineResult(task.id, response.durationSeconds, kEngineUsed, response.inlineResultJSON,
                                       metering);
}

// Sends one request and, if asked, polls its text alongside. After a success the order matters:
// announce the reply, stop the polling, wait for the loop's last question, then close the
// connection. Closing it earlier would lose the text not yet fetched.
asio::awaitable<std::string> XPCMLXLLMRunner::call(std::string method, std::string requestJSON, std::string taskID,
                                                   const TokenStream::Sink* textSink) {
  // A job cancelled by now opens no connection at all.
  jobToken().checkCancellation();
  asio::awaitable<std::shared_ptr<xpc::Connection>> opening = XPCRunnerConnection::open(env_.connect);
  const std::shared_ptr<xpc::Connection> connection = co_await std::move(opening);
  job_.connection = connection;
  // The loop receives copies of both tokens and of the event; the copies share their state with
  // these, which is how cancelling here reaches the detached loop and how its end is seen here.
  exec::CancelToken polling;
  exec::CancelToken replied;
  exec::Event pollEnded;
  // A null pointer and an empty function both mean that nobody listens, and then no loop is
  // started.
  const bool streams = textSink && *textSink;
  if (streams)
    asio::co_spawn(strand(),
                   pollChatText(connection, taskID, *textSink, executionContext().sharedClock(), polling, replied,
                                pollEnded),
                   asio::detached);
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  std::exception_ptr failure;
  xpc::Message reply;
  try {
    reply = co_await connection->callAsync(std::move(method), std::move(args), jobToken());
  } catch (...) {
    // The exception is kept for later because co_await is not allowed inside a handler, and
    // because the steps below have to run for both outcomes.
    failure = std::current_exception();
  }
  // The service keeps the text until the connection goes: a successful call
  // first takes what was written since the last poll (one question, bounded
  // by the query deadline); a failed one drops it and lets a poll in flight
  // end with the connection.
  if (!failure) replied.cancel();
  // Comes after `replied`, so that a loop woken by this token can already see that the reply is
  // in.
  polling.cancel();
  // Without a loop nobody would set the event, so waiting for it is limited to streaming calls.
  if (streams && !failure) {
    asio::awaitable<exec::Event::WaitResult> ended = pollEnded.wait();
    co_await std::move(ended);
  }
  connection->invalidate();
  // Cleared only while it still holds this call's connection, so an entry put there in the
  // meantime is left alone.
  if (job_.connection == connection) job_.connection.reset();
  if (failure) std::rethrow_exception(failure);
  // Only the first blob is used. A reply without blobs is malformed; an empty first blob gives an
  // empty string, which is left to the caller's decoder.
  if (reply.blobs.empty()) contracts::raise(XPCMLXLLMContractError::malformedResponse);
  co_return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

}  // namespace tolvane

namespace tolvane {
namespace sealed_chat_runner {

// The downloaded ciphertext, whole; its size is checked before it is read.
std::string readSealedChatInput(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) throw std::system_error(error);
  // An empty file is refused together with one that is too large, and with the same text.
  if (size == 0 || size > XPCMLXLLMRunner::kSealedInputMaxBytes)
    throw RunnerError::executionFailed("Sealed MLX LLM input exceeds its cap");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // The file must still have the measured size: if it shrank, the read falls short; if it grew,
  // peek() finds another byte instead of the end.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF)
    throw RunnerError::executionFailed("Sealed MLX LLM input exceeds its cap");
  return bytes;
}

}  // namespace sealed_chat_runner

asio::awaitable<RunnerResult> XPCMLXLLMRunner::executeSealed(TaskAssignment task, Progress progress) {
  using namespace sealed_chat_runner;
  // Precondition: the task has a sealed execution. The reference stays valid across the awaits
  // because the task is a by-value parameter and lives in this coroutine's frame.
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  // Plain input or a plain result target next to the sealed ones is refused, so a sealed job has
  // no second road for its data.
  if (task.type != kWorkloadID || task.inputURI || task.inlineInputJSON || task.resultPutURL ||
      task.resultPutPrefixURL || !task.requirements.modelId || sealed.signedManifestJSON.empty() ||
      sealed.inputURI.empty() || sealed.outputPutURL.empty())
    throw RunnerError::executionFailed("Malformed sealed MLX LLM assignment");

  // The prompt is given as empty because the app holds it only as ciphertext.
  const MLXModelConfiguration configuration = env_.configuration(task.requirements.modelId, std::nullopt, "");
  std::optional<MLXCatalogEntry> entry;
  for (const MLXCatalogEntry& row : env_.availableEntries())
    if (row.repo == configuration.identifier) {
      entry = row;
      break;
    }
  // The row was found by repository, so its id is compared with the task's as well: a
  // configuration that resolved to a different model is refused instead of run. The served set is
  // checked before any manifest is fetched.
  if (!entry || entry->id != *task.requirements.modelId || entry->kind != MLXModelKind::llm ||
      env_.servedIDs().count(entry->id) == 0)
    throw RunnerError::modelLoadFailed("requested sealed MLX LLM lacks a signed executable snapshot");

  asio::awaitable<SignedManifest::Document> staging = authorizeAndStageSealed(task, *entry, 0.08, progress);
  const SignedManifest::Document fresh = co_await std::move(staging);
  // Checked before the prompt is downloaded. In the tests a manifest of 65,536 bytes passes and
  // one of 65,537 is refused.
  if (sealed.signedManifestJSON.size() > kSealedManifestMaxBytes)
    throw RunnerError::executionFailed("Sealed MLX LLM manifest exceeds its cap");

  progress(0.13, std::string("Fetching sealed prompt\u2026"));
  asio::awaitable<fs::path> fetch = downloader().fetch(
      sealed.inputURI, sealed::kDownloadPurpose<SealedXPCMLXLLMRequest>, task.id, jobToken());
  // A named local, not a braced temporary around the co_await (GCC 12 destroys that twice).
  fs::path downloaded = co_await std::move(fetch);
  // From here on the downloaded file is deleted on each way out, also when the request or the
  // upload fails.
  const files::RemoveOnExit input{std::move(downloaded)};
  SealedXPCMLXLLMRequest request;
  // Two manifests travel together: the assignment's own, unchanged, and the model manifest as it
  // stands after staging.
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = fresh->signedEnvelopeJSON;
  request.inputCiphertext = readSealedChatInput(input.path());

  progress(0.18, std::string("Starting sealed no-network MLX worker\u2026"));
  // No text sink: the answer leaves the service as ciphertext, so there is nothing to stream.
  asio::awaitable<std::string> sent = call(std::string(job_kinds::kChat.sealed), request.encode(), task.id, nullptr);
  const std::string reply = co_await std::move(sent);
  auto response = decodedText<SealedXPCMLXLLMResponse>(reply, XPCMLXLLMContractError::malformedResponse);
  // The finiteness test is needed beside the sign test, because NaN < 0 is false and would pass.
  // The ciphertext must be exactly as long as its descriptor says. The backend may be absent, but
  // if given it must be one of the two known names.
  if (response.taskID != task.id || response.engineUsed != kSealedEngineUsed ||
      !std::isfinite(response.durationSeconds) || response.durationSeconds < 0 || response.promptTokens < 0 ||
      response.completionTokens < 0 ||
      static_cast<std::int64_t>(response.outputCiphertext.size()) != response.outputDescriptor.ciphertextBytes ||
      (response.backend && *response.backend != "cpu" && *response.backend != "metal"))
    contracts::raise(XPCMLXLLMContractError::malformedResponse);
  // The descriptor is checked on its own terms before it goes into the result and anything is
  // uploaded.
  response.outputDescriptor.validate();

  RunnerResult result;
  result.taskId = task.id;
  result.durationSeconds = response.durationSeconds;
  result.engineUsed = response.engineUsed;
  result.metering = std::map<std::string, double>{{"tokens_in", static_cast<double>(response.promptTokens)},
                                                  {"tokens_out", static_cast<double>(response.completionTokens)}};
  result.sealedOutput = SealedOutput{response.outputDescriptor, "application/json"};
  result.reportedBackend = response.backend;
  // The descriptor was copied into the result above, so the ciphertext can be moved out of the
  // response without a second copy in memory.
  asio::awaitable<RunnerResult> upload =
      uploadSealedResult(std::move(response.outputCiphertext), sealed.outputPutURL, std::move(result), progress);
  co_return co_await std::move(upload);
}

}  // namespace tolvane
