/*
 * Defines the checks, error texts and JSON mapping for a training request and its response. Each
 * record has one mapping that is used for both writing and reading, so a key is named in a single
 * place. Value limits live in the validate() methods, which raise contract errors; toJson() and
 * fromJson() do not call them directly.
 */
#include "app/Execution/classifier_training_contract.h"

#include <algorithm>

namespace tolvane {

using CreateMLTrainError = XPCCreateMLTrainContractError;

std::string_view errorDomain(XPCCreateMLTrainContractError) noexcept { return "XPCCreateMLTrainContractError"; }

std::string_view errorDescription(XPCCreateMLTrainContractError e) noexcept {
  // There is no default label, so compilers can warn when an enumerator has no case. A value
  // outside the enumeration falls through to the empty text below.
  switch (e) {
    case CreateMLTrainError::malformedRequest: return "CreateML training XPC request is malformed";
    case CreateMLTrainError::invalidTaskID: return "CreateML training XPC request has an invalid task id";
    case CreateMLTrainError::invalidInput: return "CreateML training XPC input is invalid";
    case CreateMLTrainError::inputTooLarge: return "input_rejected: CreateML CSV exceeds the 50 MiB worker limit";
    case CreateMLTrainError::outputTooLarge: return "result_rejected: CreateML model exceeds the 100 MiB worker limit";
    case CreateMLTrainError::malformedResponse: return "CreateML training worker returned an invalid response";
  }
  return {};
}

namespace {

bool isTaskKind(std::string_view kind) { return kind == "classify" || kind == "regress"; }
// The length is in bytes, so a name in non-Latin script reaches the limit with fewer than 255
// characters.
bool isColumnName(std::string_view name) { return !name.empty() && name.size() <= kMaxColumnNameBytes; }
// An absent metric passes; only a value that is present must lie between 0 and 1.
bool isShare(const std::optional<double>& v) { return !v || contracts::isInClosedRange(*v, 0.0, 1.0); }

// Generic in both parameters, so the same body serves encoding from a const record and decoding
// into a mutable one. Changing a key here changes both directions at once.
constexpr auto mapCreateMLTrainRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("target_column", r.targetColumn);
  io.required("task_kind", r.taskKind);
  io.required("maximum_rows", r.maximumRows);
};

constexpr auto mapCreateMLTrainResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("task_kind", r.taskKind);
  io.required("row_count", r.rowCount);
  io.required("feature_columns", r.featureColumns);
  io.required("model_bytes", r.modelBytes);
  io.required("training_seconds", r.trainingSeconds);
  // The metrics are mapped as optional, so a response may leave them out; the fields above are
  // required.
  io.optional("training_accuracy", r.trainingAccuracy);
  io.optional("validation_accuracy", r.validationAccuracy);
  io.optional("root_mean_squared_error", r.rootMeanSquaredError);
};
}  // namespace

XPCCreateMLTrainRequest XPCCreateMLTrainRequest::decode(std::string_view data) {
  // Passes the size limit and the error for unreadable requests along with the mapping.
  return contracts::decodeStrict<XPCCreateMLTrainRequest>(data, kMaxRequestBytes, mapCreateMLTrainRequest,
                                                          CreateMLTrainError::malformedRequest);
}

void XPCCreateMLTrainRequest::validate() const {
  // Checked first and on its own, so a bad task id is reported as invalidTaskID even when other
  // fields are wrong too.
  if (!contracts::isTaskID(taskID)) contracts::raise(CreateMLTrainError::invalidTaskID);
  // A std::string may contain NUL characters, which the length check does not notice, hence the
  // separate search.
  bool valid = isColumnName(targetColumn) && targetColumn.find('\0') == std::string::npos && isTaskKind(taskKind) &&
               maximumRows >= 1 && maximumRows <= kMaxRows;
  if (!valid) contracts::raise(CreateMLTrainError::invalidInput);
}

contracts::Json XPCCreateMLTrainRequest::toJson() const {
  return record_mapping::encode(*this, mapCreateMLTrainRequest);
}

XPCCreateMLTrainRequest XPCCreateMLTrainRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCCreateMLTrainRequest>(object, mapCreateMLTrainRequest);
}

void XPCCreateMLTrainResponse::validate() const {
  // Unlike the request, any failure here, a bad task id included, is reported as
  // malformedResponse. The row count has only a lower bound, and the error value is tested for
  // presence before it is read.
  bool valid = contracts::isTaskID(taskID) && isTaskKind(taskKind) && rowCount >= 1 && !featureColumns.empty() &&
               featureColumns.size() <= kMaxFeatureColumns &&
               std::all_of(featureColumns.begin(), featureColumns.end(), [](const auto& c) { return isColumnName(c); }) &&
               modelBytes >= 1 && modelBytes <= kMaxModelBytes && contracts::isFiniteNonNegative(trainingSeconds) &&
               isShare(trainingAccuracy) && isShare(validationAccuracy) &&
               (!rootMeanSquaredError || contracts::isFiniteNonNegative(*rootMeanSquaredError));
  if (!valid) contracts::raise(CreateMLTrainError::malformedResponse);
}

contracts::Json XPCCreateMLTrainResponse::toJson() const {
  return record_mapping::encode(*this, mapCreateMLTrainResponse);
}

XPCCreateMLTrainResponse XPCCreateMLTrainResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCCreateMLTrainResponse>(object, mapCreateMLTrainResponse);
}

}  // namespace tolvane
