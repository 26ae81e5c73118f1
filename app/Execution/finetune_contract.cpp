/*
 * Turns fine-tuning job records to and from JSON and refuses values outside the worker's limits.
 * Each record has one generic key mapping that drives both its encoder and its decoder, so the two
 * directions share their key names. Raw request bytes enter through decode, which applies the size
 * cap and the strict key rules and then the checks of validate, while toJson writes a record
 * without checking it. A bad request raises a code for the kind of field at fault; a bad response
 * has a single code for all its rules.
 */
#include "app/Execution/finetune_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using MLXFinetuneError = XPCMLXFinetuneContractError;

std::string_view errorDomain(XPCMLXFinetuneContractError) noexcept { return "XPCMLXFinetuneContractError"; }

std::string_view errorDescription(XPCMLXFinetuneContractError e) noexcept {
  switch (e) {
    case MLXFinetuneError::malformedRequest: return "MLX fine-tune XPC request is malformed";
    case MLXFinetuneError::invalidTaskID: return "MLX fine-tune XPC request has an invalid task id";
    case MLXFinetuneError::invalidModelID: return "MLX fine-tune XPC request has an invalid model id";
    case MLXFinetuneError::invalidManifest: return "MLX fine-tune requires a bounded signed model manifest";
    case MLXFinetuneError::invalidExamples: return "input_rejected: MLX fine-tune examples are empty or exceed worker limits";
    case MLXFinetuneError::invalidTrainingControls: return "MLX fine-tune controls are outside the reviewed bounds";
    case MLXFinetuneError::outputTooLarge: return "result_rejected: MLX LoRA adapter exceeds the 1 GiB worker limit";
    case MLXFinetuneError::malformedResponse: return "isolated MLX fine-tune worker returned an invalid response";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a new
  // enumerator without a message. A value cast from outside the enumerators ends up here and gets
  // an empty view.
  return {};
}

namespace {
// Both ends are allowed: 10 passes for the range 10 to 2,000 and 9 does not.
bool within(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Training texts then validation texts: each 1 to 256 KiB without NUL, 16 MiB in all.
bool validExamples(const std::vector<std::string>& training, const std::vector<std::string>& validation) {
  // One total runs across both lists, so validation texts use up what the training texts leave. 64
  // texts of 262,144 bytes reach 16,777,216 exactly and pass; one more byte fails.
  std::size_t total = 0;
  for (const auto* list : {&training, &validation}) {
    for (const std::string& text : *list) {
      if (text.empty() || text.size() > XPCMLXFinetuneRequest::kExampleMaxBytes) return false;
      if (text.find('\0') != std::string::npos) return false;
      // The total is tested after each text, so it never exceeds the cap by more than one text and
      // cannot overflow.
      total += text.size();
      if (total > XPCMLXFinetuneRequest::kExamplesMaxBytes) return false;
    }
  }
  return true;
}

// The io argument sets the direction: encoding reads the fields of r, decoding fills them.
// Renaming a key here changes both directions at once, and the order of the calls is the key order
// the tests expect in the text.
constexpr auto mapMLXFinetuneRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  // The Bytes tag puts raw bytes into JSON as base64, so the manifest "man" is written as "bWFu".
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("training_examples", r.trainingExamples);
  io.required("validation_examples", r.validationExamples);
  io.required("iterations", r.iterations);
  io.required("learning_rate", r.learningRate);
  io.required("batch_size", r.batchSize);
  io.required("lora_layer_count", r.loraLayerCount);
};

constexpr auto mapMLXFinetuneResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("iterations_completed", r.iterationsCompleted);
  io.required("iterations_requested", r.iterationsRequested);
  io.required("training_examples", r.trainingExamples);
  io.required("validation_examples", r.validationExamples);
  io.required("lora_layer_count", r.loraLayerCount);
  io.required("stopped_reason", r.stoppedReason);
  // The one key that may be absent: a response without a loss leaves it out instead of writing
  // null.
  io.optional("final_training_loss", r.finalTrainingLoss);
  io.required("output_bytes", r.outputBytes);
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

XPCMLXFinetuneRequest XPCMLXFinetuneRequest::decode(std::string_view data) {
  // Empty input gets the same code as broken JSON, before any parsing.
  if (data.empty()) raise(MLXFinetuneError::malformedRequest);
  return contracts::decodeStrict<XPCMLXFinetuneRequest>(data, kMaxBytes, mapMLXFinetuneRequest, MLXFinetuneError::malformedRequest);
}

// Raises at the first broken rule, so the order of the checks decides the code: a bad model id
// together with too few examples reports invalidModelID.
void XPCMLXFinetuneRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(MLXFinetuneError::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(MLXFinetuneError::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(MLXFinetuneError::invalidManifest);
  // Both counts are settled before validExamples walks the texts, which limits the walk to 4,096 +
  // 1,024 = 5,120 texts.
  if (!within(static_cast<std::int64_t>(trainingExamples.size()), 3, 4'096)) raise(MLXFinetuneError::invalidExamples);
  if (!within(static_cast<std::int64_t>(validationExamples.size()), 1, 1'024)) raise(MLXFinetuneError::invalidExamples);
  if (!validExamples(trainingExamples, validationExamples)) raise(MLXFinetuneError::invalidExamples);
  if (!within(iterations, 10, 2'000)) raise(MLXFinetuneError::invalidTrainingControls);
  // NaN is refused here as well, with the same code as a rate out of range.
  if (!contracts::isInClosedRange(learningRate, 0.000001, 0.001)) raise(MLXFinetuneError::invalidTrainingControls);
  if (!within(batchSize, 1, 8)) raise(MLXFinetuneError::invalidTrainingControls);
  if (!within(loraLayerCount, 1, 32)) raise(MLXFinetuneError::invalidTrainingControls);
}

Json XPCMLXFinetuneRequest::toJson() const { return record_mapping::encode(*this, mapMLXFinetuneRequest); }

XPCMLXFinetuneRequest XPCMLXFinetuneRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXFinetuneRequest>(object, mapMLXFinetuneRequest);
}

void XPCMLXFinetuneResponse::validate() const {
  // The completed count is bounded by the record's own requested count, so 10 of 10 passes and 11
  // of 10 fails. A missing loss is accepted, but a loss that is present must be finite and not
  // negative.
  const bool ok = contracts::isModelScopedID(taskID) && contracts::isModelScopedID(modelID) &&
                  within(iterationsRequested, 10, 2'000) && within(iterationsCompleted, 1, iterationsRequested) &&
                  within(trainingExamples, 3, 4'096) && within(validationExamples, 1, 1'024) &&
                  within(loraLayerCount, 1, 32) &&
                  (stoppedReason == "iterations_complete" || stoppedReason == "execution_deadline") &&
                  (!finalTrainingLoss || contracts::isFiniteNonNegative(*finalTrainingLoss)) &&
                  within(outputBytes, 1, kOutputMaxBytes) && contracts::isInClosedRange(durationSeconds, 0, 7'320);
  if (!ok) raise(MLXFinetuneError::malformedResponse);
}

Json XPCMLXFinetuneResponse::toJson() const { return record_mapping::encode(*this, mapMLXFinetuneResponse); }

XPCMLXFinetuneResponse XPCMLXFinetuneResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXFinetuneResponse>(object, mapMLXFinetuneResponse);
}

}  // namespace tolvane
