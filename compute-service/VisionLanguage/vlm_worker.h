// The vision-language worker: a prompt about the images and PDF pages of a
// multi-document payload, answered by a vision-language model. Two entries
// share one generation: the free prompt of "mlx_vlm" (full sampling controls,
// a "vlm.result" document with diagnostics) and the captioning prompt of
// "coreml_vision" (an "image.caption.result" document).
//
// One narrow case is first offered to the in-house engine library: a
// single-image text-recognition prompt to the pinned GLM-OCR snapshot with
// greedy sampling, on the plain path only. When the engine gives no answer
// the job runs on the model host as if the route had never been tried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "app/Execution/caption_contract.h"
#include "app/Execution/vision_language_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/LanguageModel/model_resource_profile.h"
#include "compute-service/LanguageModelWorkers/chat_generation.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "compute-service/VisionLanguage/vlm_chat_layout.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {
class ResidentModelStore;
namespace exec {
class Clock;
}
}  // namespace tolvane

namespace tolvane::vlm {

inline constexpr const char* kVisionLanguageWorkload = "mlx_vlm";
inline constexpr const char* kCaptionWorkload = "coreml_vision";
// Both workloads keep their model under this runtime name, so a caption job
// and a vision-language job on the same snapshot share the resident model.
inline constexpr const char* kResidentRuntime = "mlx_vlm";
inline constexpr const char* kHostEngineLabel = "mlx:xpc_no_network";
inline constexpr const char* kInHouseEngineLabel = "nerrin:xpc_no_network";
inline constexpr std::size_t kMaxPlaintextBytes = 104'857'600;
inline constexpr std::size_t kMaxResultBytes = 4'194'304;

// The one request form of the generation.
struct NormalizedRequest {
  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;
  std::string prompt;
  std::int64_t maxTokens = 0;
  double temperature = 0;
  std::optional<double> topP;
  std::optional<double> presencePenalty;
  std::optional<double> frequencyPenalty;
  std::optional<std::int64_t> seed;
  std::vector<std::string> stopSequences;
  std::optional<std::int64_t> maxPixels;

  static NormalizedRequest from(const XPCMLXVLMRequest& request);
  static NormalizedRequest from(const XPCCoreMLVisionRequest& request);
};

struct GenerationOutcome {
  std::string text;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool sawCompletionInfo = false;
  std::int64_t imageCount = 0;
  double durationSeconds = 0;
  std::string stopReason;  // "stop", "length" or "stop_sequence"
  std::optional<VLMGenerationDiagnostics> diagnostics;
  bool residentHit = false;
  std::string engine;
};

// A generation that produced no diagnostics record.
class MissingDiagnosticsError : public DomainError {
 public:
  MissingDiagnosticsError()
      : DomainError(error_domain::kVisionLanguageDiagnostics, 0,
                    "the vision-language generation produced no diagnostics") {}
};

// ---- What the worker needs of a loaded vision-language model.

class VLMPreparedPrompt {
 public:
  virtual ~VLMPreparedPrompt() = default;
  virtual std::int64_t tokenCount() const = 0;
};

// What the resident model store keeps for "mlx_vlm". Used by one job at a time.
class VLMModelContainer {
 public:
  virtual ~VLMModelContainer() = default;
  // Lays the chat input out for the model and encodes its images.
  virtual std::unique_ptr<VLMPreparedPrompt> prepare(const VLMChatInput& input) = 0;
  virtual std::unique_ptr<lm::ChatGeneration> generate(const VLMPreparedPrompt& prompt,
                                                       const lm::GenerationParameters& parameters) = 0;
  virtual std::int64_t tokenCount(const std::string& text) const = 0;
  // As the chat container's: the answer's room after the prompt, and the
  // runtime's own memory figures when it knows them.
  virtual std::int64_t outputRoom(std::int64_t promptTokens, std::int64_t requested) const { return requested; }
  virtual std::optional<lm::EngineMemoryFigures> memoryFigures() const { return std::nullopt; }
};

// ---- The in-house engine route.

// The machine facts the route depends on, read through the capability rules
// of this platform: the processor gate passes on x86_64 and arm64, the
// operating-system build gate is met when the engine library is installed.
struct EngineRouteHost {
  std::int64_t physicalMemoryBytes = 0;
  bool processorGate = false;
  bool engineLibraryPresent = false;
  // The facts of this machine, with the engine library at `libraryPath`.
  static EngineRouteHost current(const std::filesystem::path& libraryPath);
};

inline constexpr const char* kEngineRouteModelID = "glm-ocr";
inline constexpr const char* kEngineRoutePrompt = "Text Recognition:";
inline constexpr const char* kEngineRouteFramework = "MLXVLM";
inline constexpr const char* kEngineRouteAdapterID = "glm_ocr";
inline constexpr std::int64_t kEngineRouteMaxTokens = 4096;
// The snapshot the route was qualified on: its revision (40 lower-case hex
// digits) and tree digest (64).
struct EngineRoutePin {
  std::string revision;
  std::string treeSHA256;
  // The deployment's qualified snapshot, compiled in.
  static EngineRoutePin qualified();
};

// Whether the job is offered to the in-house engine first.
bool engineRouteApplies(const NormalizedRequest& request, const std::string& workloadID, bool retainsResidentModel,
                        std::size_t imageCount, const ModelSnapshotDescriptor& descriptor, const EngineRouteHost& host,
                        const EngineRoutePin& pin);

// What the engine is asked; its answer, or nothing when it did not answer.
struct EngineRouteCall {
  std::string taskID;
  std::string modelID;
  const ModelSnapshotDescriptor* descriptor = nullptr;
  std::string prompt;  // the one user message
  std::int64_t maxTokens = 0;
  const RgbImage* image = nullptr;
  std::optional<std::int64_t> maxPixels;
  EngineRoutePin pin;
};
struct EngineRouteAnswer {
  std::string text;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool stoppedAtLength = false;
};
using EngineRoute = std::function<std::optional<EngineRouteAnswer>(const EngineRouteCall&, std::stop_token)>;

struct VLMWorkerEnvironment {
  std::function<ModelSnapshotDescriptor(const NormalizedRequest&, const std::string& workloadID)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<VLMModelContainer>(const std::string& modelID, const std::filesystem::path&)> load;
  ResidentModelStore& resident;
  const lm::MemoryAdmission& admission;
  const exec::Clock& clock;
  lm::RuntimeCacheHooks cache;
  EngineRouteHost host;
  EngineRoute engineRoute;  // empty: the engine never answers
  EngineRoutePin pin = EngineRoutePin::qualified();
};

// The shared generation. Throws the contract's errors through the entries;
// here: DocumentInputError for unusable input, the store's, admission's and
// runtime's errors unchanged, exec::CancellationError when `cancel` fires.
GenerationOutcome generate(const NormalizedRequest& request, std::span<const std::uint8_t> plaintext,
                           const std::string& workloadID, int maximumImages, bool retainsResidentModel,
                           const VLMWorkerEnvironment& environment, std::stop_token cancel = {});

XPCMLXVLMResponse execute(const XPCMLXVLMRequest& request, std::span<const std::uint8_t> plaintext,
                          bool retainsResidentModel, const VLMWorkerEnvironment& environment,
                          std::stop_token cancel = {});
XPCCoreMLVisionResponse executeCaption(const XPCCoreMLVisionRequest& request, std::span<const std::uint8_t> plaintext,
                                       bool retainsResidentModel, const VLMWorkerEnvironment& environment,
                                       std::stop_token cancel = {});

// The result documents, compact, keys in their order. Throw the contract's
// resultTooLarge above 4 MiB or for text that is not UTF-8.
std::string visionLanguageResultDocument(const GenerationOutcome& outcome, const std::string& modelID);
std::string captionResultDocument(const GenerationOutcome& outcome, const std::string& modelID);

}  // namespace tolvane::vlm
