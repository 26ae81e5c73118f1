/*
 * Builds the plain and sealed kinds for image prompts and captioning, along with the environment
 * their workers run in. The environment supplies snapshot verification and copying, the container
 * loader, the shared resident model store, admission, and a route to the in-house engine. The
 * plain kinds share one template and pass the worker's flag as true; the sealed kinds pass false
 * and derive a plain request from the decrypted text first. All of them ask an environment source
 * for a fresh environment per job, bound to that job's clock, so the clock must outlive the worker
 * call.
 */
#include "compute-service/Handlers/vision_language_handlers.h"

#include <span>

#include "app/Execution/caption_contract.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_language_contract.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/language_model_handlers.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/Nerrin/nerrin_bridge.h"
#include "compute-service/VisionLanguage/engine_vlm_container.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane::handlers {
namespace {

// The in-house engine library beside the service, through its bridge: the
// bridge frees the resident model and copies the snapshot for the engine.
std::optional<vlm::EngineRouteAnswer> askInHouseEngine(const vlm::EngineRouteCall& call, std::stop_token stop,
                                                       const exec::Clock& clock) {
  // Tells the bridge where the library is and gives it callbacks for the two steps that involve
  // this process's model stores.
  compute::NerrinBridgeEnvironment environment;
  environment.libraryPath = compute::NerrinLibrary::defaultPath();
  // Only the address is stored, so the clock has to live until runNerrinGeneration returns.
  environment.clock = &clock;
  environment.evictResidentModel = [] { ResidentModelStore::shared().evict(); };
  // The descriptor is copied into the callback, which then does not depend on call. The
  // dereference requires call.descriptor to be set.
  environment.materializeSnapshot = [descriptor = *call.descriptor] {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  compute::NerrinGenerationRequest request;
  request.taskId = call.taskID;
  request.modelId = call.modelID;
  // The revision and tree hash come from the call's pin, so the engine is asked for that exact
  // snapshot and not just for a model id.
  request.policy = {call.pin.revision, call.pin.treeSHA256, vlm::kEngineRouteAdapterID, true};
  // The prompt is sent as a single user message, with no system message or earlier turns.
  request.messages = {{"user", call.prompt}};
  request.maxTokens = call.maxTokens;
  // The pixel limit travels with the image; call.image must be set, as it is dereferenced here.
  request.image = compute::NerrinImageInput{vlm::nerrinImageOf(*call.image), call.maxPixels};
  exec::CancelToken token;
  // Bridges the standard stop token to the engine's CancelToken. If a stop was already requested,
  // the callback runs during this construction, so the run starts with a cancelled token. The
  // callback cancels its own copy, which relies on copies of a token sharing their state. It must
  // stay in scope until the run ends, because destroying it unregisters the forwarding.
  const std::stop_callback forward(stop, [token] { token.cancel(); });
  const std::optional<compute::NerrinCompletion> completion =
      compute::runNerrinGeneration(environment, request, token, {});
  // No completion is passed on as no answer, not as an error, which leaves the decision to the
  // caller of the route.
  if (!completion) return std::nullopt;
  return vlm::EngineRouteAnswer{completion->text, completion->promptTokens, completion->completionTokens,
                                completion->stoppedAtLength};
}

// The decrypted payload file read whole (it was written by the frame from a
// ciphertext of at most the manifest's input size).
std::string readSealedPlaintext(const SealedInput& input) {
  // Checks the vision-language cap again at the read, whatever the frame wrote.
  return PrivateFiles::readPrivateFile(input.file, vlm::kMaxPlaintextBytes, "sealed plaintext");
}

}  // namespace

// The members are filled by position, so a reordered VLMWorkerEnvironment needs the same change
// here.
vlm::VLMWorkerEnvironment visionLanguageEnvironment(const exec::Clock& clock) {
  const std::filesystem::path library = compute::NerrinLibrary::defaultPath();
  // The clock is captured by reference in this and the engine callback; the returned environment
  // must not outlive it. Wall time is read when a descriptor is verified, not when the environment
  // is built.
  return {[&clock](const vlm::NormalizedRequest& r, const std::string& workload) {
            return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(r.signedManifestJSON), r.modelID,
                                                                  workload, r.taskID, clock.wallNow());
          },
          VerifiedModelStore::materializeVerifiedDescriptor,
          [](const std::string&, const std::filesystem::path& dir) -> std::shared_ptr<vlm::VLMModelContainer> {
            // The loader works from the directory alone and ignores the string argument.
            return vlm::EngineVLMContainer::load(dir);
          },
          ResidentModelStore::shared(),
          languageModelAdmission(),
          clock,
          {},
          vlm::EngineRouteHost::current(library),
          [&clock](const vlm::EngineRouteCall& call, std::stop_token stop) {
            // The library path is checked by EngineRouteHost::current above, while
            // askInHouseEngine works out the same default path again for the bridge.
            return askInHouseEngine(call, std::move(stop), clock);
          }};
}

namespace {

// The plain kinds: the payload file read whole, the model kept resident; they
// differ in their request, its decoder and the worker's entry.
template <class Request, class Error, class Response>
PlainKind plainVisionKind(const char* purpose, Request (*decode)(std::string_view),
                          Response (*entry)(const Request&, std::span<const std::uint8_t>, bool,
                                            const vlm::VLMWorkerEnvironment&, std::stop_token),
                          VisionLanguageEnvironmentSource environment) {
  // Request and Error are named by the callers; Response is deduced from the entry function, which
  // lets one template serve both workers.
  return requestKind<Request>(
      oneInputKind<Error>(InputRule{InputRule::Mode::readWhole, vlm::kMaxPlaintextBytes, {}, purpose},
                          InputFailures::allTooLarge, true),
      decode,
      [entry, environment](const Request& request, const std::vector<JobInput>& inputs, const JobContext& context) {
        // The environment is a temporary that lives until entry returns, so entry may use it by
        // reference but must not keep it. The bytes are passed as a span over inputs and are not
        // copied. The true flag asks for the model to stay resident.
        const Response response =
            entry(request, bytesOf(inputs.at(0).bytes), true, environment(context.clock()), context.stopToken());
        return JobResult{response.encode(), std::nullopt};
      },
      ResidentIdle{});
}

}  // namespace

PlainKind visionLanguageKind(VisionLanguageEnvironmentSource environment) {
  // Uses the common validating decoder, where captioning passes its request type's own.
  return plainVisionKind<XPCMLXVLMRequest, XPCMLXVLMContractError>(
      "vision-language input", decodeValidatedRequest<XPCMLXVLMRequest>, vlm::execute, std::move(environment));
}

PlainKind captionKind(VisionLanguageEnvironmentSource environment) {
  // The caption request has a strict decoder of its own.
  return plainVisionKind<XPCCoreMLVisionRequest, XPCCoreMLVisionContractError>(
      "caption input", XPCCoreMLVisionRequest::decode, vlm::executeCaption, std::move(environment));
}

SealedKind sealedVisionLanguageKind(VisionLanguageEnvironmentSource environment) {
  return sealedRequestKind<SealedXPCMLXVLMRequest, SealedXPCMLXVLMContractError>(
      sealedFileKind(SealedMLXVLMInput::kOutputMaximumBytes), SealedMLXVLMInput::kManifest,
      [environment](const SealedXPCMLXVLMRequest& request, const SealedExecutionManifest& manifest,
                    const SealedInput& input, const JobContext& context) {
        const std::string plaintext = readSealedPlaintext(input);
        // A manifest without a model id passes an empty one on to the request builder. The signed
        // model manifest comes from the outer request, not from the plaintext.
        const XPCMLXVLMRequest plain =
            SealedMLXVLMInput::request(plaintext, manifest.taskID, manifest.modelID.value_or(""), request.signedModelManifestJSON);
        // The false flag is the difference from the plain kind: a sealed job does not ask for its
        // model to stay resident.
        const XPCMLXVLMResponse response =
            vlm::execute(plain, bytesOf(plaintext), false, environment(context.clock()), context.stopToken());
        SealedWork work;
        work.resultPlaintext = response.inlineResultJSON;
        // An empty answer is refused here under the outputTooLarge error, before a reply callback
        // is set.
        if (work.resultPlaintext.empty()) contracts::raise(SealedXPCMLXVLMContractError::outputTooLarge);
        // The callback keeps a copy of response, since image and token counts are added only when
        // the reply is built.
        work.respond = sealedFileReply<SealedXPCMLXVLMResponse>(
            manifest.taskID, response.durationSeconds, sealed::engineID(vlm::kVisionLanguageWorkload, true),
            [response](auto& sealedResponse) {
              sealedResponse.imageCount = response.imageCount;
              copyTokenCounts(sealedResponse, response);
            });
        return work;
      });
}

SealedKind sealedCaptionKind(VisionLanguageEnvironmentSource environment) {
  // One set of captioning rules gives both the output maximum and the manifest checks, so the two
  // cannot drift apart.
  const sealed::ManifestRules& rules = SealedModelVisionInput::manifestRules(SealedModelVisionInput::Method::captioning);
  return sealedRequestKind<SealedXPCModelVisionRequest, SealedXPCModelVisionContractError>(
      sealedFileKind(rules.outputMaximumMax), rules,
      [environment](const SealedXPCModelVisionRequest& request, const SealedExecutionManifest& manifest,
                    const SealedInput& input, const JobContext& context) {
        const std::string plaintext = readSealedPlaintext(input);
        // Kept in a local because it is used twice: to build the request, and to check the result
        // against it afterwards.
        const std::string modelID = manifest.modelID.value_or("");
        const XPCCoreMLVisionRequest plain =
            SealedModelVisionInput::coreMLVisionRequest(plaintext, manifest.taskID, modelID, request.signedModelManifestJSON);
        const XPCCoreMLVisionResponse response =
            vlm::executeCaption(plain, bytesOf(plaintext), false, environment(context.clock()), context.stopToken());
        // Carries real token counts in its last two places. The order is fixed by
        // SealedModelVisionPlainResult.
        const SealedModelVisionPlainResult result{response.inlineResultJSON, response.modelID, response.durationSeconds,
                                                  response.imageCount,       response.promptTokens,
                                                  response.completionTokens};
        // Has to precede the SealedWork, so that a result failing the check is not handed on for
        // sealing.
        SealedModelVisionInput::checkResult(result, modelID);
        SealedWork work;
        work.resultPlaintext = result.json;
        // Manifest and result are copied in because the output descriptor is known only after this
        // handler returns. The engine id is worked out at that point from the manifest's workload.
        work.respond = [manifest, result](const SealedOutput& output) {
          const auto engine = sealed::engineID(manifest.workloadID, true);
          return contracts::encodeJson(SealedModelVisionInput::response(manifest, result, output.descriptor, engine).toJson());
        };
        return work;
      });
}

// The source is copied into each of the four kinds and not moved, as moving it into the first
// would leave the others without a usable one.
ComputeService::JobTable visionLanguageJobs(VisionLanguageEnvironmentSource environment) {
  return kindTable({
      served(job_kinds::kVisionLanguage, visionLanguageKind(environment), sealedVisionLanguageKind(environment)),
      served(job_kinds::kCaption, captionKind(environment), sealedCaptionKind(environment)),
  });
}

}  // namespace tolvane::handlers
