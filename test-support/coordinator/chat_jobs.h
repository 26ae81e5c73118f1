// A language-model chat as the coordinator hands it out. The coordinator
// generates a small model of its own (byte-level tokenizer.json, chat
// template, random 4-bit weights) under the repository and revision the
// app's catalogue pins for one offered model, publishes its files on the
// model hub and names its snapshot in the signed model manifest; it then
// assigns plain chats (inline prompt, streamed text, inline answer) and
// sealed ones (encrypted prompt through the bridge, encrypted answer back).
// Shared by the end-to-end test and the local run's coordinator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

struct ChatModel {
  // The catalogue id the generated model is published under; its pin fixes
  // repository and revision.
  static constexpr char kModelId[] = "phi-4-mini";
  std::string id = kModelId;        // the catalogue id the manifest row names
  std::filesystem::path directory;  // the model's files (generated ones kept for the reference generation)
  json::Json manifestEntry;         // the "models" row of the signed manifest
};

// Serves every file of the model folder `directory` on `hub` at its
// per-revision path under the catalogue pin of `modelId`, and returns the
// signed manifest's "models" row that names that snapshot for `workload`.
json::Json publishSnapshot(const std::filesystem::path& directory, ModelHubRoutes& hub, const std::string& modelId,
                           const std::string& workload);

// Writes the model into `directory` (which must not exist yet; the weights
// are drawn from `seed`) and serves each file on `hub` at its per-revision path.
ChatModel publishChatModel(const std::filesystem::path& directory, ModelHubRoutes& hub, std::uint32_t seed = 7);

// Serves a published checkpoint's snapshot folder (as the hub client left it)
// on `hub` under the catalogue pin of `modelId`, for chat.
ChatModel publishCheckpointForChat(const std::filesystem::path& snapshot, ModelHubRoutes& hub,
                                   const std::string& modelId);

// What a chat asks for: one user message, sampled with a fixed seed.
struct ChatRequest {
  std::string modelId = ChatModel::kModelId;  // the catalogue id the assignment names
  std::string prompt = "Tell me a short story about a lighthouse.";
  double temperature = 0.8;
  std::uint64_t seed = 20'261'217;
  std::int64_t maxTokens = 128;
  json::Json payload() const;
};

// A durable plain chat assignment (delivery generation 1).
json::Json plainChatAssignment(const std::string& taskId, const ChatRequest& request);

struct SealedChatJob {
  std::string taskId;
  json::Json assignment;
  crypto::Bytes taskKey;
};

// A sealed chat for `sealer`'s executor key; its encrypted prompt is served
// by `downloads`, its encrypted answer goes to ResultUploads on `server`.
SealedChatJob sealedChatAssignment(const std::string& taskId, const ChatRequest& request, const TestSealer& sealer,
                                   DownloadRoutes& downloads, const TestCoordinator& server);

// The assistant's text in a chat completion document; none when the
// document is not one.
std::optional<std::string> chatAnswerText(const std::string& completionJSON);

// Decode tokens per second from the timing evidence of a chat's "complete"
// payload; none when the payload carries no decode timing.
std::optional<double> decodeTokensPerSecond(const json::Json& completePayload);

}  // namespace tolvane::testing
