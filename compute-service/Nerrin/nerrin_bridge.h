#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute-service/Nerrin/nerrin_raster.h"

namespace tolvane::exec {
class CancelToken;
class Clock;
}  // namespace tolvane::exec

namespace tolvane::compute {

struct NerrinCompletion {
  std::string text;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool stoppedAtLength = false;
  std::optional<std::int64_t> firstTokenMs;
  // The backend the engine ran on: "cpu" or "metal" (the GPU).
  std::string backend;
};

struct NerrinChatMessage {
  std::string role;
  std::string content;
};

struct NerrinGenerationRequest {
  std::string taskId;
  std::string modelId;
  NerrinModelPolicy policy;
  std::vector<NerrinChatMessage> messages;
  std::int64_t maxTokens = 1;  // at least 1
  std::optional<NerrinImageInput> image;
};

// What a generation needs from the rest of the service.
struct NerrinBridgeEnvironment {
  std::filesystem::path libraryPath;
  const exec::Clock* clock = nullptr;
  // Frees the memory of the process's resident model before the engine loads.
  std::function<void()> evictResidentModel;
  // Materialises the verified model snapshot into a private directory the
  // bridge owns and removes when it is done; throws when it cannot.
  std::function<std::filesystem::path()> materializeSnapshot;
};

// Largest event or receipt document accepted from the engine: the wire's own
// event limit, so a long escaped text delta is never cut short.
inline constexpr std::size_t kNerrinMaxDocumentBytes = 131'072;
// Largest streamed text accepted.
inline constexpr std::size_t kNerrinMaxStreamedTextBytes = 65'536;

// Runs one chat generation on libnerrin. Returns the completion when the
// engine completed and its receipt passed every check; returns nullopt when
// the engine path cannot serve this call or failed before any text reached
// `onText` (the caller then uses its own path); throws exec::CancellationError
// when `cancel` fires, and the failure itself after text was delivered.
// Blocks the calling thread; `onText` runs on it.
std::optional<NerrinCompletion> runNerrinGeneration(const NerrinBridgeEnvironment& env,
                                                    const NerrinGenerationRequest& request,
                                                    const exec::CancelToken& cancel,
                                                    const std::function<void(const std::string&)>& onText);

// First-token time without queueing from a receipt's "metrics" (JSON text of
// the value); nullopt when the numbers are missing or implausible.
std::optional<std::int64_t> nerrinFirstTokenMs(double ttftMs, double queueMs);

}  // namespace tolvane::compute
