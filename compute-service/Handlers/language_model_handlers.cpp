/*
 * Connects the chat and rerank workers to the job frames and supplies the environments they run
 * in. A plain job is decoded and validated, gets an environment on its own clock, and leaves its
 * model resident afterwards. `chatHandler` stands in front of the plain chat frame and sends batch
 * rows to the batch host instead. Sealed chat turns the decrypted input into a plain chat request,
 * runs it, and seals the result with its token counts and backend.
 */
#include "compute-service/Handlers/language_model_handlers.h"

#include "app/Execution/chat_contract.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/rerank_contract.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Models/model_resource_profile.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/Handlers/chat_row_entry.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/clock.h"

namespace tolvane::handlers {
namespace {

// The build's measured profiles, the same table the app gates downloads with.
const lm::ModelResourceProfileTable& profileTable() { return GeneratedModelResourceProfiles::profiles(); }

}  // namespace

// Built on the first call and shared from then on; initialization of a function's static is
// thread-safe, so concurrent first jobs get the same object.
const lm::MemoryAdmission& languageModelAdmission() {
  static const lm::MemoryAdmission a(profileTable(), lm::physicalMemoryBytes);
  return a;
}

lm::ChatWorkerEnvironment chatEnvironment(const exec::Clock& clock) {
  // Captures the clock by reference, so the environment must not be used after the clock is gone.
  // The wall time is read when the snapshot is verified, not when the environment is built.
  return {[&clock](const XPCMLXLLMRequest& r) {
            return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(r.signedManifestJSON), r.modelID,
                                                                  lm::kChatWorkload, r.taskID, clock.wallNow());
          },
          VerifiedModelStore::materializeVerifiedDescriptor,
          [](const std::string&, const std::filesystem::path& dir) -> std::shared_ptr<lm::ChatModelContainer> {
            return std::make_shared<lm::EngineChatContainer>(lm::EngineModel::load(dir.string(), {}));
          },
          ResidentModelStore::shared(), languageModelAdmission(), clock, {}};
}

lm::RerankWorkerEnvironment rerankEnvironment(const exec::Clock& clock) {
  // Unlike chat, no task id is passed to the verification: its place holds `std::nullopt`.
  return {[&clock](const XPCMLXRerankRequest& r) {
            return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(r.signedManifestJSON), r.modelID,
                                                                  lm::kRerankWorkload, std::nullopt, clock.wallNow());
          },
          VerifiedModelStore::materializeVerifiedDescriptor,
          [](const std::filesystem::path& dir) { return lm::EngineModel::load(dir.string(), {.maxRows = 1}); },
          ResidentModelStore::shared(), clock, {}};
}

namespace {

// A kind whose model stays resident after the job, for as long as the
// validated request asks: `run(request, context)` answers it on the job pool.
// With `recordsText` the job's text is recorded under the request's task id.
template <class Request, class Run>
PlainKind residentModelKind(Run run, bool recordsText) {
  PlainKind kind;
  kind.keepsResidentModel = true;
  return requestKind<Request>(
      std::move(kind), decodeValidatedRequest<Request>,
      [run](const Request& request, const std::vector<JobInput>&, const JobContext& context) { return run(request, context); },
      [recordsText](const Request& request, PlainJob& job) {
        ResidentIdle{}(request, job);
        if (recordsText) job.textTaskID = request.taskID;
      });
}

}  // namespace

PlainKind chatKind(ChatEnvironmentSource environment) {
  return residentModelKind<XPCMLXLLMRequest>(
      [environment](const XPCMLXLLMRequest& request, const JobContext& context) {
        // Built inside the job, since it refers to the job's clock; both end with the job.
        const lm::ChatWorkerEnvironment env = environment(context.clock());
        const XPCMLXLLMResponse response = lm::executeChat(
            request, [&context](const std::string& piece) { context.recordText(piece); }, env, context.stopToken());
        return JobResult{response.encode(), std::nullopt};
      },
      true);
}

// The plain frame is built once and kept in the handler. `batchHost` is a bare pointer, so a host
// passed in must outlive the handler.
ComputeService::JobHandler chatHandler(ChatEnvironmentSource environment, lm::ChatBatchHost* batchHost) {
  return [plain = plainHandler(chatKind(std::move(environment))), batchHost](
             const std::shared_ptr<ComputeService>& service, xpc::Message args, xpc::ReplyHandle reply) {
    // Without a reply to send or a blob to decode there is no row to find, and the plain frame
    // takes the call as it is.
    if (reply.expectsReply() && !args.blobs.empty()) {
      std::optional<XPCMLXLLMRequest> row;
      try {
        const auto& data = args.blobs[0];
        // This decoding only decides the route. `args` is left untouched, so the plain frame can
        // decode the same bytes again and answer a refusal in its own way.
        XPCMLXLLMRequest request =
            decodeValidatedRequest<XPCMLXLLMRequest>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        // Validation has required the two batch fields together.
        if (request.batchGroup && request.batchMaxRows) row = std::move(request);
      } catch (...) {
        // The plain frame gives the refusal its answer.
      }
      // Called outside the `try`, so that an error from the row path is not swallowed and the job
      // then run a second time by the plain frame. The reply handle is moved only on the path that
      // is taken.
      if (row) return executeChatRow(service, *row, std::move(reply), batchHost ? *batchHost : chatBatchHost(service->clock()));
    }
    plain(service, std::move(args), std::move(reply));
  };
}

SealedKind sealedChatKind(ChatEnvironmentSource environment) {
  // Naming `SealedChatRun` selects the overload below. The empty callback means that no piece of a
  // sealed answer is recorded as readable text.
  return sealedChatKind(SealedChatRun([environment](const XPCMLXLLMRequest& request, const JobContext& context) {
    const lm::ChatWorkerEnvironment env = environment(context.clock());
    return lm::runChat(request, {}, env, context.stopToken());
  }));
}

SealedKind sealedChatKind(SealedChatRun run) {
  SealedKind kind;
  kind.outputMaximumBytes = SealedMLXLLMInput::kManifest.outputMaximumMax;
  // Decoding may happen many times for one kind, so `run` stays in this closure and is copied into
  // each job.
  kind.decode = [run = std::move(run)](std::string_view data) {
    const SealedXPCMLXLLMRequest request = SealedXPCMLXLLMRequest::decode(data);
    SealedJob job = admittedInlineSealedJob<SealedXPCMLXLLMContractError>(request, SealedMLXLLMInput::kManifest);
    // The request is captured by value because the job runs after `decode` has returned.
    job.run = [request, run](const SealedExecutionManifest& manifest, const SealedInput& input,
                             const JobContext& context) {
      const XPCMLXLLMRequest plain = SealedMLXLLMInput::request(input.plaintext, manifest, request);
      lm::ChatRun chat = run(plain, context);
      const XPCMLXLLMResponse& response = chat.response;
      return inlineSealedWork<SealedXPCMLXLLMResponse>(
          manifest, response.inlineResultJSON, response.durationSeconds,
          [response, backend = std::move(chat.backend)](auto& sealedResponse) {
            copyTokenCounts(sealedResponse, response);
            // An empty backend leaves the optional field unset rather than sending an empty name.
            if (!backend.empty()) sealedResponse.backend = backend;
          });
    };
    return job;
  };
  return kind;
}

PlainKind rerankKind(RerankEnvironmentSource environment) {
  return residentModelKind<XPCMLXRerankRequest>(
      [environment](const XPCMLXRerankRequest& request, const JobContext& context) {
        const lm::RerankWorkerEnvironment env = environment(context.clock());
        // The scores are returned as one document, so there is no text to record and the flag
        // below is false.
        return JobResult{lm::executeRerank(request, true, env).encode(), std::nullopt};
      },
      false);
}

}  // namespace tolvane::handlers
