/*
 * Turns the CSV header and the training figures of a createml_train job into JSON, and holds the
 * rules its bundles and manifest must meet. On the way in, unpack gives the shared one-file
 * unpacker the size caps, the header mapping and a closure that builds the request. On the way
 * out, resultDocument writes the result text and pack hands tabularResultFits to the shared
 * packer. That check takes its key set from the mapping that wrote the text, so writer and check
 * agree on the keys.
 */
#include "app/Execution/sealed_tabular_training_contract.h"

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCCreateMLTrainContractError) noexcept {
  return "SealedXPCCreateMLTrainContractError";
}
std::string_view errorDescription(SealedXPCCreateMLTrainContractError e) noexcept {
  using Case = SealedXPCCreateMLTrainContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed tabular training request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the tabular training job";
    case Case::invalidInput: return "Sealed tabular training input is invalid";
    case Case::invalidOutput: return "Sealed tabular training output is invalid";
    case Case::malformedResponse: return "Sealed tabular training response is malformed";
  }
  // Reached only by a value outside the five enumerators, which gets an empty text.
  return {};
}

namespace {

constexpr std::string_view kTabularWorkloads[] = {"createml_train"};
constexpr std::size_t kMaxFeatures = 1'024;
constexpr std::size_t kFeatureMaxBytes = 255;

// Serves both directions: header() encodes with it and unpack passes it on for reading, so the key
// names cannot drift apart. Header::fileExtension is left out and therefore keeps its default.
constexpr auto mapTabularHeader = [](auto& io, auto& r) {
  io.required("target_column", r.targetColumn);
  io.required("task_kind", r.taskKind);
  io.required("maximum_rows", r.maximumRows);
  io.required("csv_bytes", r.csvBytes);
};

// Takes 1 to 1,024 non-empty strings. The length limit counts bytes, not characters: 128 letters
// of two UTF-8 bytes each make 256 and are refused. Duplicate names pass.
bool featuresFit(const Json* features) {
  if (features == nullptr || !features->is_array() || features->empty() || features->size() > kMaxFeatures) return false;
  return std::ranges::all_of(*features, [](const Json& f) {
    return f.is_string() && !f.get_ref<const std::string&>().empty() && f.get_ref<const std::string&>().size() <= kFeatureMaxBytes;
  });
}

// Null, or a number in 0..max (max absent: no bound).
bool nullOrFraction(const Json* v, std::optional<double> max) {
  if (v != nullptr && v->is_null()) return true;
  const auto d = sealed::nonNegativeNumber(v);
  return d && (!max || *d <= *max);
}

// The result document of a trained response, described once: written from
// the response (keys in this order) and checked against its keys.
constexpr auto mapTabularResult = [](auto& io, const XPCCreateMLTrainResponse& r) {
  // tabularResultFits repeats these fixed texts as literals, so a change here must be made there
  // too, or pack refuses what resultDocument writes.
  io.required("object", std::string("createml.train.result"));
  io.required("engine", std::string("createml:xpc_v1"));
  io.required("task", r.taskKind);
  io.required("rows", r.rowCount);
  io.required("features", r.featureColumns);
  io.required("model_bytes", r.modelBytes);
  io.required("training_seconds", r.trainingSeconds);
  io.nullable("training_accuracy", r.trainingAccuracy);
  io.nullable("validation_accuracy", r.validationAccuracy);
  io.nullable("rmse", r.rootMeanSquaredError);
  io.required("content_type", std::string("application/octet-stream"));
  // Derived from the seconds rather than stored in the response: 30 s gives 0.5 minutes, and a run
  // under one second is metered as one second.
  io.required("usage", sealed::TrainingUsage::of(r.trainingSeconds));
};

bool tabularResultFits(const Json& r, std::uint64_t modelBytes) {
  static const record_mapping::KeySet keys = record_mapping::keysOf<XPCCreateMLTrainResponse>(mapTabularResult);
  // Must come first: the task rule below dereferences members without a null test, relying on the
  // keys being there.
  if (!sealed::keysEqual(r, keys)) return false;
  auto at = [&](std::string_view key) { return sealed::member(r, key); };
  const bool classify = sealed::isString(at("task"), "classify");
  const auto seconds = sealed::nonNegativeNumber(at("training_seconds"));
  // The figures of the other task must be null, while a task's own figures may be null or a
  // number. Any task but "classify" takes the regress branch here; the return below then refuses a
  // name that is neither.
  const bool taskRule = classify ? at("rmse")->is_null()
                                 : at("training_accuracy")->is_null() && at("validation_accuracy")->is_null();
  // The test of seconds has to stay ahead of the last term, which dereferences it.
  return sealed::isString(at("object"), "createml.train.result") && sealed::isString(at("engine"), "createml:xpc_v1") &&
         (classify || sealed::isString(at("task"), "regress")) && sealed::positiveIntegerIn(at("rows"), 1, 100'000) &&
         featuresFit(at("features")) && sealed::exactPositiveInteger(at("model_bytes")) == modelBytes && seconds &&
         nullOrFraction(at("training_accuracy"), 1.0) && nullOrFraction(at("validation_accuracy"), 1.0) &&
         nullOrFraction(at("rmse"), std::nullopt) && taskRule &&
         sealed::isString(at("content_type"), "application/octet-stream") && sealed::trainingUsageFits(r, *seconds);
}

}  // namespace

std::string SealedCreateMLTrainOutputBundle::resultDocument(const XPCCreateMLTrainResponse& response) {
  return json::dump(record_mapping::encode(response, mapTabularResult));
}

// Each cap is the payload cap of its bundle plus 131,072 bytes (52,428,800 + 131,072 =
// 52,559,872), so that the JSON in front of the payload fits too. Raise a payload cap and its
// ciphertext cap together.
const sealed::ManifestRules SealedCreateMLTrainInputBundle::kManifest =
    sealed::fileKindRules(kTabularWorkloads, {.inputCiphertextMax = 52'559'872, .outputMaximumMax = 104'988'672});

sealed::UnpackedFile<XPCCreateMLTrainRequest> SealedCreateMLTrainInputBundle::unpack(const fs::path& plaintext,
                                                                                     const std::string& taskID,
                                                                                     const fs::path& directory) {
  using Error = SealedXPCCreateMLTrainContractError;
  return sealed::unpackOneFile<XPCCreateMLTrainRequest, Error, Header>(
      plaintext, {kMagic, kHeaderMaxBytes, kCSVMaxBytes}, mapTabularHeader, &Header::csvBytes, directory, kFilePrefix,
      [&](const Header& h, const Json& raw) {
        // An exact positive integer: a fractional or boolean count is refused
        // before the plain range check.
        if (!sealed::exactPositiveInteger(sealed::member(raw, "maximum_rows"))) contracts::raise(Error::invalidInput);
        return XPCCreateMLTrainRequest{taskID, h.targetColumn, h.taskKind, h.maximumRows};
      });
}

std::string SealedCreateMLTrainInputBundle::header(const Header& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapTabularHeader));
}

void SealedCreateMLTrainOutputBundle::pack(std::string_view resultJSON, const fs::path& model,
                                           const fs::path& destination) {
  // The packer supplies the model's byte count to tabularResultFits, so a result that states
  // another size is refused.
  sealed::packCheckedOutputBundle(kMagic, resultJSON, kResultMaxBytes, model, kModelMaxBytes, destination,
                                  SealedXPCCreateMLTrainContractError::invalidOutput, tabularResultFits);
}


}  // namespace tolvane
