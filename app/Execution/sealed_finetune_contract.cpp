#include "app/Execution/sealed_finetune_contract.h"

#include <sys/stat.h>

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

constexpr auto mapFinetunePayload = [](auto& io, auto& r) {
  io.required("model_id", r.modelID);
  io.required("training_examples", r.trainingExamples);
  io.required("validation_examples", r.validationExamples);
  io.required("iterations", r.iterations);
  io.required("learning_rate", r.learningRate);
  io.required("batch_size", r.batchSize);
  io.required("lora_layer_count", r.loraLayerCount);
};
constexpr auto mapFinetuneResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
};

// An exact positive integer within lo..hi.
bool countIn(const Json* v, std::uint64_t lo, std::uint64_t hi) {
  const auto n = sealed::exactPositiveInteger(v);
  return n && *n >= lo && *n <= hi;
}
std::optional<double> nonNegative(const Json* v) {
  const auto d = sealed::finiteNumber(v);
  return d && *d >= 0 ? d : std::nullopt;
}

// The result's rules in their checking order.
bool finetuneResultFits(const Json& r, std::uint64_t adapterBytes) {
  if (!sealed::keysEqual(r, {"object", "engine", "model", "iterations_completed", "iterations_requested",
                             "training_examples", "validation_examples", "lora_layers", "stopped_reason",
                             "final_training_loss", "output_bytes", "training_seconds", "content_type", "usage"}))
    return false;
  auto at = [&](std::string_view key) { return sealed::member(r, key); };
  const Json* model = at("model");
  const auto requested = sealed::exactPositiveInteger(at("iterations_requested"));
  const Json* loss = at("final_training_loss");
  const auto seconds = nonNegative(at("training_seconds"));
  const Json* usage = at("usage");
  const auto minutes = usage->is_object() && sealed::keysEqual(*usage, {"minutes"})
                           ? nonNegative(sealed::member(*usage, "minutes"))
                           : std::nullopt;
  return sealed::isString(at("object"), "mlx.finetune.result") && sealed::isString(at("engine"), "mlx:xpc_no_network") &&
         model->is_string() && contracts::isModelScopedID(model->get_ref<const std::string&>()) && requested &&
         *requested >= 10 && *requested <= 2'000 && countIn(at("iterations_completed"), 1, *requested) &&
         countIn(at("training_examples"), 3, 4'096) && countIn(at("validation_examples"), 1, 1'024) &&
         countIn(at("lora_layers"), 1, 32) &&
         (sealed::isString(at("stopped_reason"), "iterations_complete") ||
          sealed::isString(at("stopped_reason"), "execution_deadline")) &&
         (loss->is_null() || nonNegative(loss)) && sealed::exactPositiveInteger(at("output_bytes")) == adapterBytes &&
         seconds && *seconds <= kMaxTrainingSeconds && sealed::isString(at("content_type"), "application/octet-stream") &&
         minutes && *minutes >= 1.0 / 60 && std::abs(*minutes - std::max(*seconds / 60, 1.0 / 60)) <= 1e-9;
}

}  // namespace

const sealed::ManifestRules SealedMLXFinetuneInputBundle::kManifest{
    .workloadIDs = kFinetuneWorkloads,
    .model = true,
    .transport = sealed::kSealedFile,
    .inputCiphertextMax = 21'102'592,
    .inputChunkBytes = 4'194'304,
    .outputMaximumMax = 1'074'003'968,
    .outputChunkBytes = 4'194'304,
    .taskIDFits = contracts::isModelScopedID,
};

XPCMLXFinetuneRequest SealedMLXFinetuneInputBundle::request(const fs::path& plaintext, const std::string& taskID,
                                                            std::string_view expectedModelID,
                                                            const std::string& signedModelManifestJSON) {
  constexpr auto invalid = SealedXPCMLXFinetuneContractError::invalidInput;
  const auto p = sealed::readJSONOnlyBundle<Payload>(plaintext, kMagic, kMaxFileBytes, mapFinetunePayload, invalid);
  if (p.modelID != expectedModelID) contracts::raise(invalid);
  return sealed::validatedPlain(
      XPCMLXFinetuneRequest{taskID, p.modelID, signedModelManifestJSON, p.trainingExamples, p.validationExamples,
                            p.iterations, p.learningRate, p.batchSize, p.loraLayerCount},
      invalid);
}

std::string SealedMLXFinetuneInputBundle::pack(const Payload& payload) {
  return sealed::packInputBundle(kMagic, contracts::encodeJson(record_mapping::encode(payload, mapFinetunePayload)), {});
}

void SealedMLXFinetuneOutputBundle::pack(std::string_view resultJSON, const fs::path& adapter,
                                         const fs::path& destination) {
  constexpr auto invalid = SealedXPCMLXFinetuneContractError::invalidOutput;
  struct stat st {};
  if (::lstat(adapter.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kAdapterMaxBytes)
    contracts::raise(invalid);
  const auto adapterBytes = static_cast<std::uint64_t>(st.st_size);
  if (resultJSON.empty() || resultJSON.size() > kResultMaxBytes) contracts::raise(invalid);
  const std::optional<Json> result = sealed::parseAnyJson(resultJSON);
  if (!result || !finetuneResultFits(*result, adapterBytes)) contracts::raise(invalid);
  const sealed::SizedFile files[] = {{adapter, adapterBytes}};
  sealed::reportingBundleFaults(invalid, [&] { sealed::writeBundle(kMagic, resultJSON, {}, files, destination); });
}

Json SealedXPCMLXFinetuneResponse::toJson() const { return record_mapping::encode(*this, mapFinetuneResponse); }
SealedXPCMLXFinetuneResponse SealedXPCMLXFinetuneResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCMLXFinetuneResponse>(object, mapFinetuneResponse);
}

}  // namespace tolvane
