/*
 * Answers one prompt about the images of a payload and returns the answer as a size-limited JSON
 * document inside a validated response. Both entries run through runEntry, which validates the
 * request, normalizes it, calls generate and builds the document. generate verifies the model and
 * decodes the images, takes the answer from the engine route if that gives one and otherwise from
 * generateOnHost, then adds image count, duration and diagnostics. The resident model store in the
 * environment carries a loaded model from one job to the next. Cancellation is polled between
 * steps.
 */
#include "compute-service/VisionLanguage/vlm_worker.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/record_mapping.h"

namespace tolvane::vlm {

EngineRoutePin EngineRoutePin::qualified() {
  // Deployment values: the GLM-OCR snapshot the engine route was qualified on.
  return {"8c1f0a5b2d7e94c3a6f1b0e2d4c7a9f3e5b8d1c6",
          "4e2b9d7c1a3f5e8b0c6d2a4f7e9b1c3d5a8f0e2b4c6d9a1f3e5b7c0d2a4f6e8b"};
}

namespace {

// The payload's documents; any defect of the payload is an input error.
std::vector<XPCVisionOCRPayload::Document> payloadDocuments(std::span<const std::uint8_t> plaintext) {
  // Whatever the decoder throws becomes one DocumentInputError, the only type runEntry translates
  // into the contract's invalidInput.
  try {
    return XPCVisionOCRPayload::decode(plaintext).documents;
  } catch (...) {
    throw DocumentInputError("the multi-document payload cannot be read");
  }
}

// The sampling fields the runtime reads, exactly the request's values.
constexpr auto mapSampling = [](auto& io, auto& r) {
  io.required("max_tokens", r.maxTokens);
  io.required("temperature", r.temperature);
  io.optional("top_p", r.topP);
  io.optional("presence_penalty", r.presencePenalty);
  io.optional("frequency_penalty", r.frequencyPenalty);
  io.optional("seed", r.seed);
};
lm::GenerationParameters samplingParameters(const NormalizedRequest& r) {
  const nlohmann::json sampling(record_mapping::encode(r, mapSampling));
  return lm::generateParameters(sampling, r.maxTokens, r.maxTokens, r.temperature);
}

void throwIfStopped(const std::stop_token& cancel) {
  if (cancel.stop_requested()) throw exec::CancellationError();
}

// Reads the generation's events in order: text accumulates until a stop
// sequence occurs in it, tool calls are ignored, the completion record is
// checked. Nothing is streamed to the caller.
GenerationOutcome collectAnswer(lm::ChatGeneration& generation, const std::vector<std::string>& stops,
                        std::int64_t preparedPromptTokens, const VLMModelContainer& container,
                        const std::stop_token& cancel) {
  GenerationOutcome out;
  bool cutByStop = false;
  while (std::optional<lm::GenerationEvent> event = generation.next()) {
    throwIfStopped(cancel);
    // The loop goes on reading after the completion record, so a stray later event is caught here
    // instead of being dropped.
    if (out.sawCompletionInfo) throw lm::InvalidCompletion(lm::InvalidCompletion::Kind::eventAfterCompletion);
    if (event->kind == lm::GenerationEvent::Kind::text) {
      out.text += event->text;
      // The search covers the whole accumulated text, so a stop sequence split over two events is
      // still found. npos is the largest size_t, so min keeps the earliest match: for "hello" with
      // stops "lo" and "l" the finds are 3 and 2, and the text becomes "he". An empty stop string
      // would match at 0 and cut everything.
      std::size_t cut = std::string::npos;
      for (const std::string& s : stops) cut = std::min(cut, out.text.find(s));
      if (cut != std::string::npos) {
        out.text.resize(cut);
        cutByStop = true;
        break;
      }
    } else if (event->kind == lm::GenerationEvent::Kind::completion) {
      if (event->stopReason == "cancelled")
        throw lm::InvalidCompletion(lm::InvalidCompletion::Kind::producerCancelled);
      out.promptTokens = event->promptTokens;
      out.completionTokens = event->generationTokens;
      out.sawCompletionInfo = true;
      // Any reason other than "length" is reported as "stop"; "cancelled" has already thrown.
      out.stopReason = event->stopReason == "length" ? "length" : "stop";
    }
  }
  // Checked before the missing-record test, so a stream that ended early because of a cancellation
  // is reported as cancelled and not as an invalid completion.
  throwIfStopped(cancel);
  if (cutByStop) {
    out.stopReason = "stop_sequence";
    // A cut leaves the loop before a completion record arrives, so the counts are rebuilt: the
    // prompt count from preparation, the answer count by tokenizing the shortened text. Tokens
    // generated beyond the cut are not counted.
    if (!out.sawCompletionInfo) {
      out.promptTokens = preparedPromptTokens;
      out.completionTokens = container.tokenCount(out.text);
    }
  } else if (!out.sawCompletionInfo) {
    throw lm::InvalidCompletion(lm::InvalidCompletion::Kind::missingInfo);
  }
  return out;
}

// The host path: the resident model or a freshly loaded one, the chat layout
// of the model, the generation.
GenerationOutcome generateOnHost(const NormalizedRequest& request, const ModelSnapshotDescriptor& descriptor,
                                 std::vector<RgbImage> images, bool retainsResidentModel,
                                 const VLMWorkerEnvironment& env, const std::stop_token& cancel) {
  std::optional<std::string> key;
  if (retainsResidentModel) key = ResidentModelStore::key(kResidentRuntime, request.modelID, descriptor.treeSHA256);
  // Declared before the container, so it is destroyed after this function's reference to the model
  // is released, on the exception paths too.
  lm::JobCleanup cleanup(env.cache);
  std::shared_ptr<VLMModelContainer> container = env.resident.take<VLMModelContainer>(key);
  const bool residentHit = container != nullptr;
  std::filesystem::path copy;
  if (!residentHit) {
    // Eviction comes before the new model is materialized and loaded, so that the store does not
    // hold on to an old model while the next one is brought in.
    env.resident.evict();
    copy = env.materialize(descriptor);
    // Registered before the load, so the copy is already known to the cleanup if loading or a
    // later step throws.
    cleanup.removeLater(copy);
  }
  const lm::GenerationParameters parameters = samplingParameters(request);
  env.cache.setCacheLimit(lm::kJobCacheLimitBytes);
  if (!residentHit) container = env.load(request.modelID, copy);
  throwIfStopped(cancel);

  const std::unique_ptr<VLMPreparedPrompt> prompt =
      container->prepare(VLMChatLayout::userInput(request.modelID, request.prompt, std::move(images)));
  const std::int64_t promptTokens = prompt->tokenCount();
  lm::GenerationParameters bounded = parameters;
  // The container may grant fewer tokens than requested; its default grants the request unchanged.
  // Admission and generation must both use this bounded value, or the check would cover a
  // different size from the one that runs.
  bounded.maxTokens = container->outputRoom(promptTokens, parameters.maxTokens);
  const std::optional<lm::EngineMemoryFigures> figures = container->memoryFigures();
  // Admission needs the real prompt length, so it can run only after prepare, and it must come
  // before generate starts the work. A null pointer tells it that the runtime has no memory
  // figures of its own.
  env.admission.checkGeneration(request.modelID, promptTokens, bounded.maxTokens, figures ? &*figures : nullptr);
  std::unique_ptr<lm::ChatGeneration> generation = container->generate(*prompt, bounded);
  GenerationOutcome outcome = collectAnswer(*generation, request.stopSequences, promptTokens, *container, cancel);
  // The generation is ended before the model goes to the store, so no running generation is left
  // on a container that a later job may take.
  generation.reset();

  // Reached only when the answer was collected without an exception, so a freshly loaded model
  // whose job failed or was cancelled is not kept.
  if (!residentHit && retainsResidentModel) env.resident.keep(container, key, lm::residentEvictionHook(env.cache));
  outcome.residentHit = residentHit;
  outcome.engine = kHostEngineLabel;
  return outcome;
}

// raiseTooLarge has to throw: if it returned, an empty or oversized text would be handed back as
// the result. The limit applies to the serialized bytes, escapes included, so a quote in the
// answer counts as two; a text of exactly kMaxResultBytes passes.
std::string serializedResult(const nlohmann::ordered_json& document, auto raiseTooLarge) {
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::type_error&) {
    raiseTooLarge();  // text that is not UTF-8
  }
  if (text.size() > kMaxResultBytes) raiseTooLarge();
  return text;
}

// ---- The result documents, in their documented key order.
struct ResultUsage {
  std::int64_t images = 0;
  std::int64_t tokensIn = 0;
  std::int64_t tokensOut = 0;
  explicit ResultUsage(const GenerationOutcome& outcome)
      : images(outcome.imageCount), tokensIn(outcome.promptTokens), tokensOut(outcome.completionTokens) {}
  nlohmann::ordered_json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("images", r.images);
      io.required("tokens_in", r.tokensIn);
      io.required("tokens_out", r.tokensOut);
    });
  }
};

struct VisionLanguageResult {
  std::string object = "vlm.result";
  std::string model;
  std::string answer;
  std::string engine;
  // A reference into the outcome, so the result must not outlive it. It is built and encoded
  // within one call.
  const VLMGenerationDiagnostics& diagnostics;
  ResultUsage usage;
};
constexpr auto mapVisionLanguageResult = [](auto& io, auto& r) {
  io.required("object", r.object);
  io.required("model", r.model);
  io.required("answer", r.answer);
  io.required("engine", r.engine);
  io.required("diagnostics", r.diagnostics);
  io.required("usage", r.usage);
};

struct CaptionResult {
  std::string object = "image.caption.result";
  std::string model;
  std::string caption;
  std::string engine = kHostEngineLabel;
  ResultUsage usage;
};
constexpr auto mapCaptionResult = [](auto& io, auto& r) {
  io.required("object", r.object);
  io.required("model", r.model);
  io.required("caption", r.caption);
  io.required("engine", r.engine);
  io.required("usage", r.usage);
};

template <class Response>
Response responseOf(const GenerationOutcome& outcome, const std::string& taskID, const std::string& modelID,
                    std::string document) {
  Response response;
  response.taskID = taskID;
  response.modelID = modelID;
  response.inlineResultJSON = std::move(document);
  response.durationSeconds = outcome.durationSeconds;
  response.imageCount = outcome.imageCount;
  response.promptTokens = outcome.promptTokens;
  response.completionTokens = outcome.completionTokens;
  response.residentHit = outcome.residentHit;
  // Runs last because it checks the filled response, the result document included.
  response.validate();
  return response;
}

}  // namespace

NormalizedRequest NormalizedRequest::from(const XPCMLXVLMRequest& r) {
  // Positional initialization: the order must match the fields of NormalizedRequest. Swapping
  // neighbours of the same type, such as topP and presencePenalty, would still compile.
  return {r.taskID,      r.modelID,         r.signedManifestJSON, r.prompt,        r.maxTokens,
          r.temperature, r.topP,            r.presencePenalty,    r.frequencyPenalty, r.seed,
          r.stopSequences, r.maxPixels};
}

NormalizedRequest NormalizedRequest::from(const XPCCoreMLVisionRequest& r) {
  // A caption request carries no top_p, penalties, seed or stop sequences; these keep their
  // defaults, unset or empty.
  NormalizedRequest n;
  n.taskID = r.taskID;
  n.modelID = r.modelID;
  n.signedManifestJSON = r.signedManifestJSON;
  n.prompt = r.prompt;
  n.maxTokens = r.maxTokens;
  n.temperature = r.temperature;
  n.maxPixels = r.maxPixels;
  return n;
}

EngineRouteHost EngineRouteHost::current(const std::filesystem::path& libraryPath) {
  // A fact that cannot be read keeps its default of 0 or false, and either one makes
  // engineRouteApplies refuse the route.
  EngineRouteHost host;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // One factor is widened before multiplying, so the product is 64-bit even where long has 32
  // bits.
  if (pages > 0 && pageSize > 0) host.physicalMemoryBytes = static_cast<std::int64_t>(pages) * pageSize;
  utsname name{};
  if (uname(&name) == 0) {
    const std::string machine = name.machine;
    host.processorGate = machine == "x86_64" || machine == "aarch64" || machine == "arm64";
  }
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path counts as no library.
  std::error_code ignored;
  host.engineLibraryPresent = !libraryPath.empty() && std::filesystem::is_regular_file(libraryPath, ignored);
  return host;
}

bool engineRouteApplies(const NormalizedRequest& r, const std::string& workloadID, bool retainsResidentModel,
                        std::size_t imageCount, const ModelSnapshotDescriptor& descriptor, const EngineRouteHost& host,
                        const EngineRoutePin& pin) {
  // The kernel keeps part of the memory for itself: a 16 GiB machine reports
  // a little less, so the size is compared in whole GiB.
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  // Rounding accepts from 15.5 up to just below 16.5 GiB: 15.6 gives 16 and passes, 15.4 gives 15
  // and fails. An unknown size of 0 fails as well.
  const bool sixteenGiB = std::llround(static_cast<double>(host.physicalMemoryBytes) / kGiB) == 16;
  // EngineRouteCall has no fields for sampling or stop sequences, so each of these must be unset
  // or neutral; otherwise the engine would silently ignore what the request asked for. The test
  // for exactly one image also lets generate take images.front().
  return workloadID == kVisionLanguageWorkload && retainsResidentModel && r.modelID == kEngineRouteModelID &&
         r.prompt == kEngineRoutePrompt && r.temperature == 0 && (!r.topP || *r.topP == 1) &&
         (!r.presencePenalty || *r.presencePenalty == 0) && (!r.frequencyPenalty || *r.frequencyPenalty == 0) &&
         r.stopSequences.empty() && imageCount == 1 && sixteenGiB && host.processorGate &&
         host.engineLibraryPresent && descriptor.framework == kEngineRouteFramework &&
         descriptor.revision == pin.revision && descriptor.treeSHA256 == pin.treeSHA256 &&
         r.maxTokens >= 1 && r.maxTokens <= kEngineRouteMaxTokens;
}

GenerationOutcome generate(const NormalizedRequest& request, std::span<const std::uint8_t> plaintext,
                           const std::string& workloadID, int maximumImages, bool retainsResidentModel,
                           const VLMWorkerEnvironment& env, std::stop_token cancel) {
  // Taken before verification, so the reported duration includes verifying, decoding and any model
  // load, not just the generation.
  const exec::MonotonicTime start = env.clock.monotonicNow();
  const ModelSnapshotDescriptor descriptor = env.verify(request, workloadID);
  const std::vector<XPCVisionOCRPayload::Document> documents = payloadDocuments(plaintext);
  // Refuses an excessive document count before any decoding. The limit is passed to decodeImages
  // as well, since one PDF document can yield several images.
  if (documents.size() > static_cast<std::size_t>(maximumImages))
    throw DocumentInputError("more documents than images allowed");

  exec::CancelToken token;
  // Forwards the stop request to the token type the decoder takes. If cancel has already fired,
  // the callback runs right here in the constructor, so decoding starts with a cancelled token.
  const std::stop_callback forward(cancel, [token] { token.cancel(); });
  std::vector<RgbImage> images =
      decodeImages(documents, maximumImages, request.maxPixels.value_or(kDefaultPixelBudget), token);
  // Counted now because the images may be moved away to the host path below.
  const auto imageCount = static_cast<std::int64_t>(images.size());

  GenerationOutcome outcome;
  bool answered = false;
  if (env.engineRoute &&
      engineRouteApplies(request, workloadID, retainsResidentModel, images.size(), descriptor, env.host, env.pin)) {
    // The call points at the local descriptor and image, so the route must not keep these pointers
    // after it returns.
    EngineRouteCall call{request.taskID, kEngineRouteModelID, &descriptor, request.prompt,
                         request.maxTokens, &images.front(), request.maxPixels, env.pin};
    if (const std::optional<EngineRouteAnswer> answer = env.engineRoute(call, cancel)) {
      outcome.text = answer->text;
      outcome.promptTokens = answer->promptTokens;
      outcome.completionTokens = answer->completionTokens;
      outcome.stopReason = answer->stoppedAtLength ? "length" : "stop";
      outcome.engine = kInHouseEngineLabel;
      answered = true;
    }
    // A missing answer may be the result of a cancellation, which must not start the host path. An
    // answer that arrives after the cancellation is discarded too.
    throwIfStopped(cancel);
  }
  // The images are moved only here, so they are still intact after the engine has declined.
  if (!answered) outcome = generateOnHost(request, descriptor, std::move(images), retainsResidentModel, env, cancel);

  // Set after both paths, because generateOnHost replaces the whole outcome.
  outcome.imageCount = imageCount;
  outcome.durationSeconds = std::chrono::duration<double>(env.clock.monotonicNow() - start).count();
  // Receives the requested token limit, not the bounded one used on the host path.
  outcome.diagnostics = VLMGenerationDiagnostics::make(request.prompt, documents, descriptor.treeSHA256,
                                                       descriptor.revision, outcome.stopReason, request.maxTokens,
                                                       request.maxPixels);
  return outcome;
}

std::string visionLanguageResultDocument(const GenerationOutcome& outcome, const std::string& modelID) {
  if (!outcome.diagnostics) throw MissingDiagnosticsError();
  const VisionLanguageResult result{"vlm.result",        modelID, outcome.text, outcome.engine, *outcome.diagnostics,
                                    ResultUsage(outcome)};
  return serializedResult(record_mapping::encode(result, mapVisionLanguageResult),
                          [] { contracts::raise(XPCMLXVLMContractError::resultTooLarge); });
}

std::string captionResultDocument(const GenerationOutcome& outcome, const std::string& modelID) {
  // The host label is fixed because engineRouteApplies accepts only the vision-language workload,
  // so a caption is never answered by the engine.
  const CaptionResult result{"image.caption.result", modelID, outcome.text, kHostEngineLabel, ResultUsage(outcome)};
  return serializedResult(record_mapping::encode(result, mapCaptionResult),
                          [] { contracts::raise(XPCCoreMLVisionContractError::resultTooLarge); });
}

namespace {

// The two entries differ in their request, contract errors, workload and
// result document; everything else is one path.
template <class Response, class Request, class Error>
Response runEntry(const Request& request, std::span<const std::uint8_t> plaintext, const char* workloadID,
                  bool retainsResidentModel, const VLMWorkerEnvironment& env, const std::stop_token& cancel,
                  std::string (*document)(const GenerationOutcome&, const std::string&), Error) {
  // Contract and size checks come first, so a bad request fails before the model is verified or
  // the payload decoded. The unnamed Error argument only selects the type whose inputTooLarge and
  // invalidInput are raised.
  request.validate();
  if (plaintext.size() > kMaxPlaintextBytes) contracts::raise(Error::inputTooLarge);
  GenerationOutcome outcome;
  try {
    outcome = generate(NormalizedRequest::from(request), plaintext, workloadID, kMaxImagesPerJob,
                       retainsResidentModel, env, cancel);
  } catch (const DocumentInputError&) {
    contracts::raise(Error::invalidInput);
  }
  std::string text = document(outcome, request.modelID);
  return responseOf<Response>(outcome, request.taskID, request.modelID, std::move(text));
}

}  // namespace

XPCMLXVLMResponse execute(const XPCMLXVLMRequest& request, std::span<const std::uint8_t> plaintext,
                          bool retainsResidentModel, const VLMWorkerEnvironment& env, std::stop_token cancel) {
  // The result document refuses an outcome without diagnostics.
  return runEntry<XPCMLXVLMResponse>(request, plaintext, kVisionLanguageWorkload, retainsResidentModel, env, cancel,
                                     visionLanguageResultDocument, XPCMLXVLMContractError{});
}

XPCCoreMLVisionResponse executeCaption(const XPCCoreMLVisionRequest& request, std::span<const std::uint8_t> plaintext,
                                       bool retainsResidentModel, const VLMWorkerEnvironment& env,
                                       std::stop_token cancel) {
  // generate builds diagnostics for captions as well, but the caption document leaves them out.
  return runEntry<XPCCoreMLVisionResponse>(request, plaintext, kCaptionWorkload, retainsResidentModel, env, cancel,
                                           captionResultDocument, XPCCoreMLVisionContractError{});
}

}  // namespace tolvane::vlm
