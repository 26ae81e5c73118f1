#include "app/Execution/finetune_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCMLXFinetuneContractError;

std::string_view errorDomain(XPCMLXFinetuneContractError) noexcept { return "XPCMLXFinetuneContractError"; }

std::string_view errorDescription(XPCMLXFinetuneContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "MLX fine-tune XPC request is malformed";
    case E::invalidTaskID: return "MLX fine-tune XPC request has an invalid task id";
    case E::invalidModelID: return "MLX fine-tune XPC request has an invalid model id";
    case E::invalidManifest: return "MLX fine-tune requires a bounded signed model manifest";
    case E::invalidExamples: return "input_rejected: MLX fine-tune examples are empty or exceed worker limits";
    case E::invalidTrainingControls: return "MLX fine-tune controls are outside the reviewed bounds";
    case E::outputTooLarge: return "result_rejected: MLX LoRA adapter exceeds the 1 GiB worker limit";
    case E::malformedResponse: return "isolated MLX fine-tune worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kKeys[] = {"task_id",    "model_id",      "signed_manifest_json",
                                      "training_examples", "validation_examples", "iterations",
                                      "learning_rate",     "batch_size",          "lora_layer_count"};

bool within(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Training texts then validation texts: each 1 to 256 KiB without NUL, 16 MiB in all.
bool validExamples(const std::vector<std::string>& training, const std::vector<std::string>& validation) {
  std::size_t total = 0;
  for (const auto* list : {&training, &validation}) {
    for (const std::string& text : *list) {
      if (text.empty() || text.size() > XPCMLXFinetuneRequest::kExampleMaxBytes) return false;
      if (text.find('\0') != std::string::npos) return false;
      total += text.size();
      if (total > XPCMLXFinetuneRequest::kExamplesMaxBytes) return false;
    }
  }
  return true;
}
}  // namespace

XPCMLXFinetuneRequest XPCMLXFinetuneRequest::decode(std::string_view data) {
  if (data.empty()) raise(E::malformedRequest);
  return contracts::decodeStrict<XPCMLXFinetuneRequest>(data, kMaxBytes, {kKeys}, E::malformedRequest);
}

void XPCMLXFinetuneRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(E::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(E::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(E::invalidManifest);
  if (!within(static_cast<std::int64_t>(trainingExamples.size()), 3, 4'096)) raise(E::invalidExamples);
  if (!within(static_cast<std::int64_t>(validationExamples.size()), 1, 1'024)) raise(E::invalidExamples);
  if (!validExamples(trainingExamples, validationExamples)) raise(E::invalidExamples);
  if (!within(iterations, 10, 2'000)) raise(E::invalidTrainingControls);
  if (!contracts::isInClosedRange(learningRate, 0.000001, 0.001)) raise(E::invalidTrainingControls);
  if (!within(batchSize, 1, 8)) raise(E::invalidTrainingControls);
  if (!within(loraLayerCount, 1, 32)) raise(E::invalidTrainingControls);
}

Json XPCMLXFinetuneRequest::toJson() const {
  Json o{{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  o["training_examples"] = trainingExamples;
  o["validation_examples"] = validationExamples;
  o["iterations"] = iterations;
  o["learning_rate"] = learningRate;
  o["batch_size"] = batchSize;
  o["lora_layer_count"] = loraLayerCount;
  return o;
}

XPCMLXFinetuneRequest XPCMLXFinetuneRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"),
          json::requireString(o, "model_id"),
          contracts::requireBytes(o, "signed_manifest_json"),
          contracts::requireStringList(o, "training_examples"),
          contracts::requireStringList(o, "validation_examples"),
          json::requireInt<std::int64_t>(o, "iterations"),
          json::requireDouble(o, "learning_rate"),
          json::requireInt<std::int64_t>(o, "batch_size"),
          json::requireInt<std::int64_t>(o, "lora_layer_count")};
}

void XPCMLXFinetuneResponse::validate() const {
  const bool ok = contracts::isModelScopedID(taskID) && contracts::isModelScopedID(modelID) &&
                  within(iterationsRequested, 10, 2'000) && within(iterationsCompleted, 1, iterationsRequested) &&
                  within(trainingExamples, 3, 4'096) && within(validationExamples, 1, 1'024) &&
                  within(loraLayerCount, 1, 32) &&
                  (stoppedReason == "iterations_complete" || stoppedReason == "execution_deadline") &&
                  (!finalTrainingLoss || contracts::isFiniteNonNegative(*finalTrainingLoss)) &&
                  within(outputBytes, 1, kOutputMaxBytes) && contracts::isInClosedRange(durationSeconds, 0, 7'320);
  if (!ok) raise(E::malformedResponse);
}

Json XPCMLXFinetuneResponse::toJson() const {
  Json o{{"task_id", taskID},
         {"model_id", modelID},
         {"iterations_completed", iterationsCompleted},
         {"iterations_requested", iterationsRequested},
         {"training_examples", trainingExamples},
         {"validation_examples", validationExamples},
         {"lora_layer_count", loraLayerCount},
         {"stopped_reason", stoppedReason}};
  contracts::putOptional(o, "final_training_loss", finalTrainingLoss);
  o["output_bytes"] = outputBytes;
  o["duration_seconds"] = durationSeconds;
  return o;
}

XPCMLXFinetuneResponse XPCMLXFinetuneResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"),
          json::requireString(o, "model_id"),
          json::requireInt<std::int64_t>(o, "iterations_completed"),
          json::requireInt<std::int64_t>(o, "iterations_requested"),
          json::requireInt<std::int64_t>(o, "training_examples"),
          json::requireInt<std::int64_t>(o, "validation_examples"),
          json::requireInt<std::int64_t>(o, "lora_layer_count"),
          json::requireString(o, "stopped_reason"),
          json::optionalDouble(o, "final_training_loss"),
          json::requireInt<std::int64_t>(o, "output_bytes"),
          json::requireDouble(o, "duration_seconds")};
}

}  // namespace tolvane
