/*
 * Builds chat jobs, and the models they run on, for tests against a TestCoordinator. A model
 * folder, generated or supplied, is published on the hub routes and described by a manifest row. A
 * ChatRequest then becomes either a plain assignment that carries its payload inline, or a sealed
 * one whose encrypted input is served as a download. Two readers take the answer text and the
 * decode speed from a finished job's JSON.
 */
#include "test-support/coordinator/chat_jobs.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "app/Models/mlx_model_catalog.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/sealed_artifact_descriptor.h"
#include "app/task_assignment.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/tiny_model_directory.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/hub_snapshot.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kChatWorkload[] = "mlx_llm";
constexpr char kFramework[] = "MLXLLM";
// Sealed prompt and answer caps of the chat workload's sealed contract.
constexpr std::int64_t kSealedChunkBytes = 4'194'304;
// One whole chunk plus 16 bytes: 4,194,304 + 16 = 4,194,320.
constexpr std::int64_t kSealedOutputCiphertextBytes = 4'194'320;

}  // namespace

json::Json publishSnapshot(const fs::path& directory, ModelHubRoutes& hub, const std::string& modelId,
                           const std::string& workload) {
  // The catalogue supplies the repo and revision to publish under, so an id it does not offer
  // throws before anything is served.
  const std::optional<MLXCatalogEntry> pin = MLXModelCatalog::entry(modelId);
  if (!pin) throw std::runtime_error("the catalogue does not offer " + modelId);
  // The files come from the local folder but are labelled with the catalogue's repo and revision,
  // so test weights stand where the pinned model is expected.
  const HubSnapshot snapshot = HubSnapshot::fromFolder(directory, modelId, workload, kFramework, pin->repo, pin->revision);
  snapshot.serveOn(hub);
  return snapshot.manifestRow();
}

ChatModel publishChatModel(const fs::path& directory, ModelHubRoutes& hub, std::uint32_t seed) {
  // The snapshot is made from the folder, so files left there by an earlier run could end up in
  // the published model.
  if (fs::exists(directory)) throw std::runtime_error(directory.string() + " exists already");
  nerrin::testing::TinyDecoderSpec spec;
  // Covers the byte-level tokenizer's 256 bytes and its end-of-text token.
  spec.vocab_size = 320;
  // Large enough (about 25 million weights) that a chat decodes for a good
  // part of a second, so its text is seen streaming while it runs.
  spec.hidden_size = 768;
  spec.intermediate_size = 2048;
  spec.num_layers = 4;
  // The heads have to fill the hidden size: 12 x 64 = 768. With 4 key/value heads, each is shared
  // by 3 query heads.
  spec.num_heads = 12;
  spec.num_kv_heads = 4;
  spec.head_dim = 64;
  spec.bits = 4;
  spec.seed = seed;
  nerrin::testing::write_tiny_decoder(directory.string(), spec);
  nerrin::service_test::write_chat_files(directory.string());
  // A published chat model carries its tokenizer's configuration too; the
  // model cache counts a snapshot without one as incomplete.
  std::ofstream(directory / "tokenizer_config.json") << R"({"tokenizer_class":"PreTrainedTokenizerFast"})";

  ChatModel model;
  model.directory = directory;
  // Published only after the last file is written, because the snapshot is taken from what the
  // folder holds.
  model.manifestEntry = publishSnapshot(directory, hub, ChatModel::kModelId, kChatWorkload);
  return model;
}

ChatModel publishCheckpointForChat(const fs::path& snapshot, ModelHubRoutes& hub, const std::string& modelId) {
  ChatModel model;
  model.id = modelId;
  // The caller's folder is published where it is; unlike publishChatModel(), nothing is generated
  // or added.
  model.directory = snapshot;
  model.manifestEntry = publishSnapshot(snapshot, hub, modelId, kChatWorkload);
  return model;
}

json::Json ChatRequest::payload() const {
  // A single user turn. json::array() is spelled out so that one message still makes a list.
  return {{"messages", json::Json::array({{{"role", "user"}, {"content", prompt}}})},
          {"temperature", temperature},
          {"seed", seed},
          {"max_tokens", maxTokens}};
}

json::Json plainChatAssignment(const std::string& taskId, const ChatRequest& request) {
  TaskAssignment task = durableAssignment(taskId, kChatWorkload, "marketplace_standard");
  task.requirements.modelId = request.modelId;
  // The payload travels as JSON text inside the assignment, readable by whoever holds it; the
  // sealed variant sends a download address in its place.
  task.inlineInputJSON = json::dump(request.payload());
  return task.toJson();
}

SealedChatJob sealedChatAssignment(const std::string& taskId, const ChatRequest& request, const TestSealer& sealer,
                                   DownloadRoutes& downloads, const TestCoordinator& server) {
  SealedChatJob job;
  job.taskId = taskId;
  // A new key for each job, returned in `job` so that the test can work with the sealed data
  // later.
  job.taskKey = crypto::randomBytes(32);
  // Unlike the plain inline input, the sealed one wraps the payload together with its model id.
  // The same id also goes into the manifest and the task requirements, and the three have to
  // agree.
  const json::Json input = {{"model_id", request.modelId}, {"payload", request.payload()}};
  const std::string plaintext = json::dump(input);
  const auto sealedInput = sealer.encryptInput(crypto::asBytes(plaintext), job.taskKey, taskId, kSealedChunkBytes);
  // Needs the descriptor that encryption produced, so the input is sealed first. The task id and
  // key must be the ones used there.
  SealedExecutionManifest manifest =
      sealer.manifest(taskId, kChatWorkload, job.taskKey, sealedInput.descriptor, EnvelopeSigner::nowMs());
  manifest.modelID = request.modelId;
  manifest.requiredTransport = "verified_model_store";
  manifest.output =
      SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, kSealedOutputCiphertextBytes, kSealedChunkBytes};
  const std::string inputId = "input-" + taskId;
  // Served before the assignment is returned, so the address in it already answers when a worker
  // receives the job.
  downloads.serve(inputId, DownloadArtifact{200,
                                            {{"Content-Type", "application/octet-stream"}},
                                            std::string(sealedInput.bytes.begin(), sealedInput.bytes.end())});

  TaskAssignment task = durableAssignment(taskId, kChatWorkload, "sealed_marketplace");
  task.requirements.modelId = request.modelId;
  // Signed only once the model, transport and output caps are filled in; a field changed
  // afterwards would not be in the signed copy.
  task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                   server.baseUrl() + DownloadRoutes::path(inputId),
                                                   ResultUploads::url(server, taskId)};
  job.assignment = task.toJson();
  return job;
}

std::optional<std::string> chatAnswerText(const std::string& completionJSON) {
  try {
    const json::Json document = json::parse(completionJSON);
    // at() throws on a missing key or an empty `choices`, which the catch turns into nullopt.
    // Content that is null or a list also gives nullopt, while an empty string counts as an
    // answer.
    const json::Json& content = document.at("choices").at(0).at("message").at("content");
    if (content.is_string()) return content.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<double> decodeTokensPerSecond(const json::Json& completePayload) {
  const auto timings = completePayload.find("phase_timings");
  if (timings == completePayload.end() || !timings->is_object()) return std::nullopt;
  const auto tokens = timings->find("worker_decode_tokens");
  const auto ms = timings->find("worker_decode_ms");
  if (tokens == timings->end() || ms == timings->end() || !tokens->is_number() || !ms->is_number()) return std::nullopt;
  const double milliseconds = ms->get<double>();
  // Rules out a division by zero and a negative rate.
  if (milliseconds <= 0) return std::nullopt;
  // Milliseconds to seconds: 50 tokens in 250 ms give 50 x 1000 / 250 = 200 tokens per second.
  return tokens->get<double>() * 1000.0 / milliseconds;
}

}  // namespace tolvane::testing
