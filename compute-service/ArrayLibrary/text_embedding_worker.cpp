/*
 * Turns one embedding request into a response, with the outside effects (manifest check, snapshot
 * copy, model load, clock, resident store) passed in as functions so that tests can replace them.
 * The request is validated before anything costly runs, and the manifest is verified before any
 * model is looked up or loaded. The embedding outcome then has its shape checked before the model
 * may stay resident, and is written as JSON under a byte limit tested both before and after
 * building. Failures leave as exceptions, so a response exists only when every step has passed.
 */
#include "compute-service/ArrayLibrary/text_embedding_worker.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/Security/verified_model_store.h"
#include "compute-service/resident_model_store.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/clock.h"
#include "platform/files/private_file.h"

namespace tolvane {
namespace {

using E = XPCMLXEmbedContractError;

// Per vector: 32 bytes per component at most plus the entry's keys; 4 KiB for
// the rest of the document.
bool estimatedTooLarge(std::size_t vectors, std::size_t dimension) {
  // Floating point keeps the product from wrapping round as a size_t could. With 256 vectors of
  // 384 components this gives 256 x (12,288 + 128) + 4096 = 3,182,592 bytes, well under the limit.
  const long double estimate =
      static_cast<long double>(vectors) * (static_cast<long double>(dimension) * 32 + 128) + 4096;
  return estimate > static_cast<long double>(TextEmbeddingWorker::kResultMaxBytes);
}

// The order matters: front() may only be read once the list is known to hold something. An empty
// list is therefore emptyEmbedding even though its count is wrong too, and an empty vector after a
// filled first one is raggedEmbedding.
void checkOutcome(const array::EmbeddingOutcome& outcome, std::size_t inputs) {
  if (outcome.vectors.empty() || outcome.vectors.front().empty()) contracts::raise(MLXEmbedWorkerError::emptyEmbedding);
  if (outcome.vectors.size() != inputs) contracts::raise(MLXEmbedWorkerError::batchMismatch);
  for (const auto& vector : outcome.vectors)
    if (vector.size() != outcome.vectors.front().size()) contracts::raise(MLXEmbedWorkerError::raggedEmbedding);
}

}  // namespace

std::string_view errorDomain(MLXEmbedWorkerError) noexcept { return "SystemMLXEmbedWorker.WorkerError"; }

std::string_view errorDescription(MLXEmbedWorkerError e) noexcept {
  switch (e) {
    case MLXEmbedWorkerError::emptyEmbedding: return "isolated embedding worker produced no vectors";
    case MLXEmbedWorkerError::batchMismatch: return "isolated embedding worker returned a different count than it was given";
    case MLXEmbedWorkerError::raggedEmbedding: return "isolated embedding worker returned vectors of differing dimension";
    case MLXEmbedWorkerError::invalidResponse: return "isolated embedding worker could not encode its result";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "isolated embedding worker failed";
}

// The lambdas share ownership of the clock, so it lives as long as any copy of them. The resident
// store is a plain pointer to the process-wide instance and is not owned here.
TextEmbeddingWorkerDependencies TextEmbeddingWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  TextEmbeddingWorkerDependencies d;
  d.verify = [clock](const std::string& manifest, const std::string& modelID) {
    // The wall time is read at each call, not when the dependencies are built.
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), modelID,
                                                          std::string(TextEmbeddingWorker::kWorkloadID), std::nullopt,
                                                          clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.load = [](const std::filesystem::path& folder) { return array::TextEmbeddingModel::load(folder); };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.resident = &ResidentModelStore::shared();
  return d;
}

std::string TextEmbeddingWorker::resultDocument(const array::EmbeddingOutcome& outcome, const std::string& modelID) {
  // The first vector stands for all of them, so callers need vectors of equal length; execute
  // ensures this with checkOutcome. No vectors gives dimension 0 and an empty data list.
  const std::size_t dimension = outcome.vectors.empty() ? 0 : outcome.vectors.front().size();
  // Refusing here spares building a JSON tree for a result that is too large.
  if (estimatedTooLarge(outcome.vectors.size(), dimension)) contracts::raise(E::resultTooLarge);
  // Ordered: the document keeps the key order it is written in.
  using Document = nlohmann::ordered_json;
  Document data = Document::array();
  for (std::size_t i = 0; i < outcome.vectors.size(); ++i) {
    Document embedding = Document::array();
    for (const float component : outcome.vectors[i]) {
      // JSON has no form for NaN or infinity; never write them as null.
      if (!std::isfinite(component)) contracts::raise(MLXEmbedWorkerError::invalidResponse);
      // Widening to double is exact, so 0.1f is written as 0.10000000149011612, which fits the 32
      // bytes estimated per component.
      embedding.push_back(static_cast<double>(component));
    }
    data.push_back(Document{{"object", "embedding"}, {"index", i}, {"embedding", std::move(embedding)}});
  }
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, which is how usage and tolvane become objects.
  const Document document = {
      {"object", "list"},
      {"data", std::move(data)},
      {"model", modelID},
      {"usage", {{"prompt_tokens", outcome.tokenCount}, {"total_tokens", outcome.tokenCount}}},
      {"tolvane",
       {{"backend", XPCMLXEmbedResponse::kBackend},
        {"model_id", modelID},
        {"dimensions", dimension},
        {"truncated_inputs", outcome.truncatedInputs}}},
  };
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(MLXEmbedWorkerError::invalidResponse);  // text that is not UTF-8
  }
  // The estimate leaves out the length of modelID, which is written twice, so the real size needs
  // its own test.
  if (text.size() > kResultMaxBytes) contracts::raise(E::resultTooLarge);
  return text;
}

XPCMLXEmbedResponse TextEmbeddingWorker::execute(const XPCMLXEmbedRequest& request, bool retainsResidentModel,
                                                 const TextEmbeddingWorkerDependencies& deps) {
  request.validate();
  // Timing starts after validation and stops after serialising, so the duration covers verifying,
  // loading, embedding and writing the document.
  const exec::MonotonicTime start = deps.monotonicNow();
  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON, request.modelID);
  std::optional<std::string> key;
  if (retainsResidentModel) {
    // The tree hash is part of the key, so a snapshot with other files does not match a model kept
    // under the same ID.
    key = ResidentModelStore::key(kResidentRuntime, request.modelID, descriptor.treeSHA256);
    if (!key) contracts::raise(E::invalidManifest);
  }

  // The private copy of the snapshot goes with the job (the weights are mapped
  // or in memory by then; a mapping outlives its name).
  files::RemovedOnExit copy;
  std::shared_ptr<array::TextEmbeddingModel> model = deps.resident->take<array::TextEmbeddingModel>(key);
  const bool residentHit = model != nullptr;
  if (!model) {
    // The store lets go of its model before the next one loads, so it does not hold the old
    // weights during the load.
    deps.resident->evict();
    // The guard gets the folder before load runs, so the copy is also removed when load throws.
    copy.folder = deps.materialize(descriptor);
    model = deps.load(copy.folder);
  }

  const auto pooling = request.modelID == kMeanPoolingModelID ? array::EmbeddingPooling::meanNormalized
                                                               : array::EmbeddingPooling::modelPooling;
  const array::EmbeddingOutcome outcome = model->embed(request.inputs, pooling);
  checkOutcome(outcome, request.inputs.size());
  // Kept only after the outcome has passed its checks, so a model whose run failed does not become
  // resident. A document refused further down still leaves the model kept.
  if (!residentHit && retainsResidentModel) deps.resident->keep(model, key, [] {});

  XPCMLXEmbedResponse response;
  response.taskID = request.taskID;
  response.inlineResultJSON = resultDocument(outcome, request.modelID);
  response.durationSeconds = std::max(0.0, std::chrono::duration<double>(deps.monotonicNow() - start).count());
  response.engineUsed = std::string(XPCMLXEmbedResponse::kEngineUsed);
  response.tokenCount = outcome.tokenCount;
  response.residentHit = residentHit;
  // Must come last, since it compares the filled response with the request.
  response.validate(request);
  return response;
}

}  // namespace tolvane
