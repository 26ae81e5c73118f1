// The rules of the vision-language runner ("mlx_vlm") that need no model,
// connection or download: what a task's payload asks for (prompt and clamped
// generation controls), the bounded input file of its images, how the model
// snapshot is staged, whether this machine may advertise the workload, and
// the checks of what the compute service answers, plain and sealed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_language_contract.h"
#include "app/Models/served_catalog_store.h"
#include "app/Runners/vision_runner_io.h"
#include "app/capability_profile.h"
#include "app/runner_result.h"
#include "platform/json/strict_json.h"

namespace tolvane::vlm_runner {

inline constexpr char kWorkloadID[] = "mlx_vlm";
inline constexpr std::size_t kMaxImages = 16;
inline constexpr std::uint64_t kMaxInputBytes = 104'857'600;
inline constexpr std::size_t kSealedManifestMaxBytes = 65'536;
inline constexpr std::uint64_t kSealedInputMinBytes = 16;
inline constexpr std::uint64_t kSealedInputMaxBytes = 104'988'672;
inline constexpr std::uint64_t kMaxMeasuredFileBytes = 21'474'836'480;
inline constexpr char kPlainEngine[] = "mlx_vlm:xpc_no_network";
inline constexpr char kInHouseEngine[] = "mlx_vlm:nerrin_xpc_no_network";
inline constexpr char kSealedEngine[] = "mlx_vlm:sealed_xpc_file_v1";

// The task payload: the inline input's object, with the entries of its nested
// "payload" object taken in where the top level lacks the key. Anything that
// is not an object reads as an empty object.
json::Json taskPayload(const std::optional<std::string>& inlineInputJSON);

// The trimmed "prompt"; missing, not a string or blank: RunnerError
// executionFailed "input_rejected: mlx_vlm requires 'prompt' (string) in the payload".
std::string promptOf(const json::Json& payload);

// A number clamped into lo..hi; absent, not a number (a string included) or
// not finite: nothing.
std::optional<double> clampedOptional(const json::Json* value, double lo, double hi);

struct Controls {
  std::int64_t maxTokens = 512;  // 16..8,192
  double temperature = 0.7;      // 0..2
  std::optional<double> topP;    // 0..1
  std::optional<double> presencePenalty;   // -2..2
  std::optional<double> frequencyPenalty;  // -2..2
  std::optional<std::int64_t> seed;
  std::vector<std::string> stopSequences;
  std::optional<std::int64_t> maxPixels;   // 50,176..3,211,264; a decimal string counts too
  friend bool operator==(const Controls&, const Controls&) = default;
};
Controls readControls(const json::Json& payload);

// The request for the compute service; its own validate() runs (and raises
// its contract error) before it is returned.
XPCMLXVLMRequest makeRequest(const std::string& taskID, const std::string& catalogModelID,
                             const std::string& signedManifestJSON, const std::string& prompt, const Controls& controls,
                             std::optional<std::int64_t> residentIdleSeconds);

// One image or document of the task, as the input readers give it.
using InputBlob = VisionRunnerIO::InputBlob;
// The multi-document payload of the blobs (empty options, blob order).
// RunnerError executionFailed: none ("No image data found in input"), more
// than 16, a document the payload refuses, or an encoding over 100 MiB.
std::vector<std::uint8_t> boundedInput(const std::vector<InputBlob>& blobs);
// Writes the input into "tv-xpc-mlx-vlm-input-<UUID>" (mode 0600, created
// new) in `directory`; RunnerError executionFailed "Could not prepare bounded
// MLX VLM input" when it cannot.
std::filesystem::path writeBoundedInput(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& directory);

// How the model snapshot reaches the shared store.
enum class StagingMode {
  requireCached,  // the assignment asked for the verified cache only: hashed check of what is there
  verifyCached,   // the runner itself is cache-only: full verification of what is there
  seed,           // stage from the model-hub cache when it holds the revision, else fetch
};
StagingMode stagingMode(bool verifiedCacheOnlyRequested, bool runnerVerifiedCacheOnly);

// Whether a machine with this profile may advertise "mlx_vlm". Core gates
// use the GPU core count, or the logical CPU count where the machine reports
// no GPU cores (the model host runs on the CPU).
bool canRun(const CapabilityProfile& profile, const ServedCatalogStore::IdSet& servedVisionLanguageIDs);

// The runner's engine tag: the in-house engine's only for "glm-ocr" answers
// whose result names that engine.
std::string reportedEngine(const XPCMLXVLMResponse& response);

// The plain response checked against the request (validate() and both ids;
// malformedResponse otherwise) and turned into the result.
RunnerResult plainResult(const XPCMLXVLMResponse& response, const std::string& taskID,
                         const std::string& catalogModelID);

// ---- Sealed path.
// RunnerError executionFailed "Sealed MLX VLM manifest exceeds its cap".
void checkSealedManifestSize(std::string_view signedManifestJSON);
// RunnerError executionFailed "Sealed MLX VLM input exceeds its cap".
void checkSealedInputSize(std::uint64_t bytes);
// The size of the regular file behind `fd`, at most 20 GiB; malformedResponse otherwise.
std::uint64_t fileSize(int fd);
// The response's fields, then its descriptor, then the output file's size
// against the descriptor: all before a byte is read or uploaded. Returns the
// output's bytes. malformedResponse for every mismatch.
std::string checkedSealedOutput(const SealedXPCMLXVLMResponse& response, const std::string& taskID, int outputFd);
RunnerResult sealedResult(const SealedXPCMLXVLMResponse& response, const std::string& taskID, std::string resultURI);

}  // namespace tolvane::vlm_runner
