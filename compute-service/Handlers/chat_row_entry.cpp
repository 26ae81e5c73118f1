/*
 * Takes one chat request from an admitted connection to either a single refusal or a running row.
 * The checks run in a fixed order: scratch, claim, model snapshot, then binding. The claim found
 * early on is the token that is later bound and started. Until the binding succeeds, the calling
 * code still holds the reply and answers failures itself. After it, the reply belongs to the task,
 * and runRow answers through the service if that still exists.
 */
#include "compute-service/Handlers/chat_row_entry.h"

#include "app/Execution/compute_service_protocol.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/Handlers/language_model_handlers.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/LanguageModel/chat_batch_host.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "compute-service/compute_service_process_gate.h"
#include "compute-service/compute_service_row_claim.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/clock.h"
#include "platform/exec/worker_pool.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane::handlers {
namespace {

// Busy as a value, for refuseRow, which has a claim to settle. Paths that leave the claim alone
// call answerBusy directly.
DomainError busyError() {
  const int code = static_cast<int>(ComputeServiceError::busy);
  return DomainError(kComputeServiceErrorDomain, code, genericErrorDescription(kComputeServiceErrorDomain, code));
}

// A row that will not run: `error` is its answer. A still-provisional claim is
// turned away first; any other claim (an exclusive one, or a provisional one
// whose mark has gone meanwhile) is marked started, answered and released, so
// the gate never keeps a claim nobody answers for.
void refuseRow(ComputeService& service, bool provisional, const DomainError& error, xpc::ReplyHandle& reply) {
  if (provisional && service.refuseIfProvisional()) {
    reply.fail(error);
    return;
  }
  // If the claim cannot be marked started, `error` is dropped and the caller gets busy instead.
  if (!service.claimExecution(true)) return ComputeService::answerBusy(reply);
  service.answerError(reply, error.domain(), error.code(), error.what());
}

// The row's task: the worker on the batch host, its text recorded for the
// polls, one reply. A failed row taints the batch (its model is not kept).
void runRow(const std::weak_ptr<ComputeService>& weak, const XPCMLXLLMRequest& request,
            const ModelSnapshotDescriptor& descriptor, lm::ChatBatchHost& host, xpc::ReplyHandle& reply,
            std::stop_token stop, const exec::Clock& clock) {
  std::string response;
  try {
    const lm::TextCallback onText = [&weak](const std::string& piece) {
      if (auto self = weak.lock()) self->recordText(piece);
    };
    // Encoding stays inside the try, so a response that cannot be encoded is answered as an error
    // too.
    response = lm::executeChatBatchRow(request, descriptor, onText, host, clock, std::move(stop)).encode();
  } catch (...) {
    // Logged before the service is looked up, so the failure is on record even when nobody is left
    // to answer.
    logJobFailure(request.taskID, std::current_exception());
    const DomainError error = replyError(std::current_exception());
    const auto self = weak.lock();
    if (!self) return;
    // Marked before the answer goes out, so whoever receives the error finds the batch already
    // tainted.
    self->markRowFailed();
    return self->answerError(reply, error.domain(), error.code(), error.what());
  }
  const auto self = weak.lock();
  if (!self) return;
  xpc::Message message;
  message.blobs.emplace_back(response.begin(), response.end());
  self->answer(reply, std::move(message));
}

}  // namespace

lm::ChatBatchHost& chatBatchHost(const std::shared_ptr<exec::Clock>& clock) {
  // Built once and never deleted, so no destructor runs at process exit under a row that still
  // refers to it. The `clock` of later calls is ignored.
  static auto* const host = new lm::ChatBatchHost(
      lm::ChatBatchHostDependencies{
          [clock](const std::string& signedManifestJSON, const std::string& modelID) {
            return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(signedManifestJSON), modelID,
                                                                  lm::kChatWorkload, std::nullopt, clock->wallNow());
          },
          VerifiedModelStore::materializeVerifiedDescriptor,
          [](const std::string&, const std::filesystem::path& directory) {
            // Loaded for the gate's highest row count, not this batch's limit, because a resident
            // model can serve a later batch with a different limit.
            return lm::EngineModel::load(directory.string(), {.maxRows = ComputeServiceBatchGate::kMaxRows});
          },
          clock, exec::workerPool()},
      languageModelAdmission(), ResidentModelStore::shared());
  return *host;
}

bool endChatBatch(lm::ChatBatchHost& host, bool keepModel) {
  host.end(keepModel);
  return ComputeService::batchIdleCleanup(keepModel);
}

bool chatBatchIdleCleanup(const std::shared_ptr<exec::Clock>& clock, bool keepModel) {
  return endChatBatch(chatBatchHost(clock), keepModel);
}

void executeChatRow(const std::shared_ptr<ComputeService>& service, const XPCMLXLLMRequest& request,
                    xpc::ReplyHandle reply, lm::ChatBatchHost& host) {
  try {
    SensitiveStoragePolicy::validateCustomerWritableDirectory(ComputeServicePrivateScratch::directory());
  } catch (const std::exception&) {
    // The claim has not been marked started here, so the connection still counts as one that made
    // no request.
    return ComputeService::answerBusy(reply);
  }
  const std::optional<ClaimToken> token = ComputeServiceRowClaim::pending(*service);
  if (!token) return ComputeService::answerBusy(reply);
  // This can be out of date by the time of a refusal, which is why refuseRow asks the service
  // again.
  const bool provisional = service->gate().isProvisional(*token);

  std::optional<ModelSnapshotDescriptor> descriptor;
  try {
    descriptor = host.authorize(request.modelID, request.signedManifestJSON);
    if (!ResidentModelStore::key(lm::kChatWorkload, request.modelID, descriptor->treeSHA256))
      contracts::raise(XPCMLXLLMContractError::invalidManifest);
  } catch (...) {
    return refuseRow(*service, provisional, replyError(std::current_exception()), reply);
  }
  // The dereference relies on the check in the try block, made with the same three arguments.
  const std::string key = *ResidentModelStore::key(lm::kChatWorkload, request.modelID, descriptor->treeSHA256);
  // With a batch open for group "public" and 4 rows, a row from another group asking for 3 is
  // refused, and the limit stays 4.
  const auto bound = service->gate().bindChatRow(*token, key, *request.batchGroup,
                                                 static_cast<int>(*request.batchMaxRows));
  if (bound == ComputeServiceBatchGate::Bind::refused) return refuseRow(*service, provisional, busyError(), reply);

  // Shared ownership keeps the task's lambda copyable. `reply` is moved from here on, so refuseRow
  // can no longer be used.
  auto heldReply = std::make_shared<xpc::ReplyHandle>(std::move(reply));
  std::weak_ptr<ComputeService> weak = service;
  std::optional<double> idleSeconds;
  // An absent idle time stays distinct from 0, which means the model is not kept.
  if (request.residentIdleSeconds) idleSeconds = static_cast<double>(*request.residentIdleSeconds);
  // The task can outlive this call, so it copies the request and descriptor and shares the clock.
  // `host` is captured by reference and must outlive the row.
  const bool started = ComputeServiceRowClaim::begin(
      *service, *token, residentIdleFor(idleSeconds), request.taskID,
      [weak, request, descriptor = *descriptor, &host, heldReply, clock = service->clock()](std::stop_token stop) {
        runRow(weak, request, descriptor, host, *heldReply, std::move(stop), *clock);
      });
  // The gate holds a row nobody can answer for: the process cannot go on.
  if (!started) service->gate().retireProcess(1);
}

}  // namespace tolvane::handlers
