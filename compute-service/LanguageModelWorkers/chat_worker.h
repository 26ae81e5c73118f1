// The language-model chat worker ("mlx_llm"): one chat completion, either
// with the model to itself (reused from the resident model store or loaded)
// or as one row of a chat batch on the batch host's shared model. Both give
// the same OpenAI-style result document.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/Execution/chat_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/LanguageModel/model_resource_profile.h"
#include "compute-service/LanguageModelWorkers/chat_generation.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {
class ResidentModelStore;
namespace exec {
class Clock;
}
}  // namespace tolvane

namespace tolvane::lm {

class ChatBatchHost;

inline constexpr const char* kChatWorkload = "mlx_llm";
inline constexpr std::int64_t kChatDefaultMaxTokens = 512;
inline constexpr std::int64_t kChatMaxTokenCeiling = 8192;
inline constexpr double kChatDefaultTemperature = 0.7;
inline constexpr std::int64_t kJobCacheLimitBytes = 20'971'520;
inline constexpr const char* kChatEngineLabel = "mlx:xpc_no_network";

// The runtime's buffer cache: limited while a job runs, emptied after it. The
// CPU engine keeps no such cache, so the service passes no-ops; the calls
// mark where a runtime with one must act.
struct RuntimeCacheHooks {
  std::function<void(std::int64_t bytes)> setCacheLimit = [](std::int64_t) {};
  std::function<void()> clearCache = [] {};
};

// Cache limit 0, cache cleared and the job's private model copy (when one was
// made) removed on every way out of a job.
class JobCleanup {
 public:
  explicit JobCleanup(const RuntimeCacheHooks& cache) : cache_(cache) {}
  JobCleanup(const JobCleanup&) = delete;
  JobCleanup& operator=(const JobCleanup&) = delete;
  ~JobCleanup() {
    cache_.setCacheLimit(0);
    cache_.clearCache();
    if (copy_) {
      std::error_code ignored;
      std::filesystem::remove_all(*copy_, ignored);
    }
  }
  void removeLater(std::filesystem::path copy) { copy_ = std::move(copy); }

 private:
  const RuntimeCacheHooks& cache_;
  std::optional<std::filesystem::path> copy_;
};

// What a model kept in the resident store runs when it leaves: the cache
// limited to 0 and emptied.
std::function<void()> residentEvictionHook(const RuntimeCacheHooks& cache);

// The generation's end that the stream broke.
class InvalidCompletion : public DomainError {
 public:
  enum class Kind { missingInfo, eventAfterCompletion, producerCancelled };
  static constexpr const auto& kDomain = error_domain::kInvalidCompletion;
  explicit InvalidCompletion(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ChatWorkerEnvironment {
  std::function<ModelSnapshotDescriptor(const XPCMLXLLMRequest&)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<ChatModelContainer>(const std::string& modelID, const std::filesystem::path&)> load;
  ResidentModelStore& resident;
  const MemoryAdmission& admission;
  const exec::Clock& clock;
  RuntimeCacheHooks cache;
};

using TextCallback = std::function<void(const std::string&)>;

// Milliseconds between two times: rounded (halves away from zero) and
// clamped to 0..86,400,000.
std::int64_t jobMilliseconds(std::chrono::steady_clock::duration elapsed);

// The exclusive path. Throws the contract's errors, the store's and the
// runtime's; `cancel` ends the collection at its next event.
XPCMLXLLMResponse executeChat(const XPCMLXLLMRequest& request, const TextCallback& onText,
                              const ChatWorkerEnvironment& environment, std::stop_token cancel = {});

// An exclusive chat's response with, beside it, the engine's backend that
// ran it ("cpu" or "metal"; empty when the model names none). The plain
// reply does not carry the backend, the sealed one does.
struct ChatRun {
  XPCMLXLLMResponse response;
  std::string backend;
};
// executeChat, keeping the backend.
ChatRun runChat(const XPCMLXLLMRequest& request, const TextCallback& onText, const ChatWorkerEnvironment& environment,
                std::stop_token cancel = {});

// One row of a chat batch on `host` (the request's manifest was verified by
// the caller and gave `descriptor`). Throws exec::CancellationError as soon
// as `cancel` fires, also while the row waits for the load or its turn.
XPCMLXLLMResponse executeChatBatchRow(const XPCMLXLLMRequest& request, const ModelSnapshotDescriptor& descriptor,
                                      const TextCallback& onText, ChatBatchHost& host, const exec::Clock& clock,
                                      std::stop_token cancel = {});

// What a finished generation gives the result document.
struct ChatAnswer {
  std::string text;
  std::vector<ToolCall> toolCalls;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::string finishReason;  // "stop", "length" or "tool_calls"
  // The engine's backend that ran it ("cpu" or "metal"); the document names
  // it under "execution" when known.
  std::string backend;
};

// The result document, compact and in the documented key order; throws the
// contract's resultTooLarge above 4 MiB.
std::string chatResultDocument(const ChatAnswer& answer, const std::string& modelID, const std::string& taskID);

}  // namespace tolvane::lm
