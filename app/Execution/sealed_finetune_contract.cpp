/*
 * Reads the plaintext input bundle of a sealed fine-tuning job into a validated request, and
 * writes the output bundle that carries the result document and the adapter. Each JSON shape is
 * described by one mapping function: the payload mapping both encodes and decodes, and the result
 * mapping writes the document and supplies the key set it is checked against. Reading an input
 * raises invalidInput, and packing an output raises invalidOutput.
 */
#include "app/Execution/sealed_finetune_contract.h"

#include <algorithm>
#include <cmath>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCMLXFinetuneContractError) noexcept { return "SealedXPCMLXFinetuneContractError"; }
std::string_view errorDescription(SealedXPCMLXFinetuneContractError e) noexcept {
  using Case = SealedXPCMLXFinetuneContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed fine-tuning request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the fine-tuning job";
    case Case::invalidInput: return "Sealed fine-tuning input is invalid";
    case Case::invalidOutput: return "Sealed fine-tuning output is invalid";
    case Case::malformedResponse: return "Sealed fine-tuning response is malformed";
  }
  return {};
}

namespace {

constexpr std::string_view kFinetuneWorkloads[] = {"mlx_finetune"};
constexpr double kMaxTrainingSeconds = 7'320;

// Used by pack() to write the payload and by request() to read it, so a key renamed here changes
// both sides at once.
constexpr auto mapFinetunePayload = [](auto& io, auto& r) {
  io.required("model_id", r.modelID);
  io.required("training_examples", r.trainingExamples);
  io.required("validation_examples", r.validationExamples);
  io.required("iterations", r.iterations);
  io.required("learning_rate", r.learningRate);
  io.required("batch_size", r.batchSize);
  io.required("lora_layer_count", r.loraLayerCount);
};

// The result document of a trained response, described once: written from
// the response (its keys sorted) and checked against its keys.
constexpr auto mapFinetuneResult = [](auto& io, const XPCMLXFinetuneResponse& r) {
  io.required("object", std::string("mlx.finetune.result"));
  io.required("engine", std::string("mlx:xpc_no_network"));
  io.required("model", r.modelID);
  io.required("iterations_completed", r.iterationsCompleted);
  io.required("iterations_requested", r.iterationsRequested);
  io.required("training_examples", r.trainingExamples);
  io.required("validation_examples", r.validationExamples);
  io.required("lora_layers", r.loraLayerCount);
  io.required("stopped_reason", r.stoppedReason);
  // Without a loss the key stays, with null as its value, since the check demands the exact key
  // set.
  io.nullable("final_training_loss", r.finalTrainingLoss);
  io.required("output_bytes", r.outputBytes);
  io.required("training_seconds", r.durationSeconds);
  io.required("content_type", std::string("application/octet-stream"));
  io.required("usage", sealed::TrainingUsage::of(r.durationSeconds));
};

// The result's rules in their checking order.
bool finetuneResultFits(const Json& r, std::uint64_t adapterBytes) {
  // Built once from the mapping itself, so a key added to mapFinetuneResult is required here too,
  // though its value needs its own test below.
  static const record_mapping::KeySet keys = record_mapping::keysOf<XPCMLXFinetuneResponse>(mapFinetuneResult);
  // Must come first: model and loss are dereferenced below without a null test, which holds
  // because all the keys are present.
  if (!sealed::keysEqual(r, keys)) return false;
  auto at = [&](std::string_view key) { return sealed::member(r, key); };
  const Json* model = at("model");
  const auto requested = sealed::exactPositiveInteger(at("iterations_requested"));
  const Json* loss = at("final_training_loss");
  const auto seconds = sealed::nonNegativeNumber(at("training_seconds"));
  // The order of the tests matters: requested and seconds are tested before they are dereferenced.
  // Completed iterations are bounded by the requested ones, so 101 of 100 fails. The comparison
  // with adapterBytes also fails when output_bytes is not a positive integer, so an adapter of 0
  // bytes cannot pass.
  return sealed::isString(at("object"), "mlx.finetune.result") && sealed::isString(at("engine"), "mlx:xpc_no_network") &&
         model->is_string() && contracts::isModelScopedID(model->get_ref<const std::string&>()) && requested &&
         *requested >= 10 && *requested <= 2'000 && sealed::positiveIntegerIn(at("iterations_completed"), 1, *requested) &&
         sealed::positiveIntegerIn(at("training_examples"), 3, 4'096) && sealed::positiveIntegerIn(at("validation_examples"), 1, 1'024) &&
         sealed::positiveIntegerIn(at("lora_layers"), 1, 32) &&
         (sealed::isString(at("stopped_reason"), "iterations_complete") ||
          sealed::isString(at("stopped_reason"), "execution_deadline")) &&
         (loss->is_null() || sealed::nonNegativeNumber(loss)) && sealed::exactPositiveInteger(at("output_bytes")) == adapterBytes &&
         seconds && *seconds <= kMaxTrainingSeconds && sealed::isString(at("content_type"), "application/octet-stream") &&
         sealed::trainingUsageFits(r, *seconds);
}

}  // namespace

std::string SealedMLXFinetuneOutputBundle::resultDocument(const XPCMLXFinetuneResponse& response) {
  return sealed::sortedJSON(record_mapping::encode(response, mapFinetuneResult));
}

// The ciphertext limits stand above the plaintext ones: 21,102,592 is kMaxFileBytes plus 131,072,
// and 1,074,003,968 is kAdapterMaxBytes plus 262,144. Raising a plaintext limit beyond that room
// needs a larger limit here, or the manifest would be refused.
const sealed::ManifestRules SealedMLXFinetuneInputBundle::kManifest =
    sealed::fileKindRules(kFinetuneWorkloads, {.inputCiphertextMax = 21'102'592,
        .outputMaximumMax = 1'074'003'968,
        .model = true,
        .taskIDFits = contracts::isModelScopedID});

XPCMLXFinetuneRequest SealedMLXFinetuneInputBundle::request(const fs::path& plaintext, const std::string& taskID,
                                                            std::string_view expectedModelID,
                                                            const std::string& signedModelManifestJSON) {
  constexpr auto invalid = SealedXPCMLXFinetuneContractError::invalidInput;
  const auto p = sealed::readJSONOnlyBundle<Payload>(plaintext, kMagic, kMaxFileBytes, mapFinetunePayload, invalid);
  // The payload names its own model, which must be the one the caller expects.
  if (p.modelID != expectedModelID) contracts::raise(invalid);
  // The fields are filled by position. The two example lists share a type, as do the batch size
  // and layer count, so a swap would still compile.
  return sealed::validatedPlain(
      XPCMLXFinetuneRequest{taskID, p.modelID, signedModelManifestJSON, p.trainingExamples, p.validationExamples,
                            p.iterations, p.learningRate, p.batchSize, p.loraLayerCount},
      invalid);
}

// Does not check the values; a payload out of range is packed and then refused by request().
std::string SealedMLXFinetuneInputBundle::pack(const Payload& payload) {
  return sealed::packInputBundle(kMagic, contracts::encodeJson(record_mapping::encode(payload, mapFinetunePayload)), {});
}

void SealedMLXFinetuneOutputBundle::pack(std::string_view resultJSON, const fs::path& adapter,
                                         const fs::path& destination) {
  sealed::packCheckedOutputBundle(kMagic, resultJSON, kResultMaxBytes, adapter, kAdapterMaxBytes, destination,
                                  SealedXPCMLXFinetuneContractError::invalidOutput, finetuneResultFits);
}


}  // namespace tolvane
