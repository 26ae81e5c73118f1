#include "app/Execution/classifier_training_contract.h"

#include <algorithm>

namespace tolvane {

using E = XPCCreateMLTrainContractError;

std::string_view errorDomain(XPCCreateMLTrainContractError) noexcept { return "XPCCreateMLTrainContractError"; }

std::string_view errorDescription(XPCCreateMLTrainContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "CreateML training XPC request is malformed";
    case E::invalidTaskID: return "CreateML training XPC request has an invalid task id";
    case E::invalidInput: return "CreateML training XPC input is invalid";
    case E::inputTooLarge: return "input_rejected: CreateML CSV exceeds the 50 MiB worker limit";
    case E::outputTooLarge: return "result_rejected: CreateML model exceeds the 100 MiB worker limit";
    case E::malformedResponse: return "CreateML training worker returned an invalid response";
  }
  return {};
}

namespace {

constexpr std::string_view kRequestKeys[] = {"task_id", "target_column", "task_kind", "maximum_rows"};

bool isTaskKind(std::string_view kind) { return kind == "classify" || kind == "regress"; }
bool isColumnName(std::string_view name) { return !name.empty() && name.size() <= kMaxColumnNameBytes; }
bool isShare(const std::optional<double>& v) { return !v || contracts::isInClosedRange(*v, 0.0, 1.0); }

}  // namespace

XPCCreateMLTrainRequest XPCCreateMLTrainRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCCreateMLTrainRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCCreateMLTrainRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
  bool valid = isColumnName(targetColumn) && targetColumn.find('\0') == std::string::npos && isTaskKind(taskKind) &&
               maximumRows >= 1 && maximumRows <= kMaxRows;
  if (!valid) contracts::raise(E::invalidInput);
}

contracts::Json XPCCreateMLTrainRequest::toJson() const {
  return {{"task_id", taskID}, {"target_column", targetColumn}, {"task_kind", taskKind}, {"maximum_rows", maximumRows}};
}

XPCCreateMLTrainRequest XPCCreateMLTrainRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "target_column"),
          json::requireString(object, "task_kind"), json::requireInt<std::int64_t>(object, "maximum_rows")};
}

void XPCCreateMLTrainResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && isTaskKind(taskKind) && rowCount >= 1 && !featureColumns.empty() &&
               featureColumns.size() <= kMaxFeatureColumns &&
               std::all_of(featureColumns.begin(), featureColumns.end(), [](const auto& c) { return isColumnName(c); }) &&
               modelBytes >= 1 && modelBytes <= kMaxModelBytes && contracts::isFiniteNonNegative(trainingSeconds) &&
               isShare(trainingAccuracy) && isShare(validationAccuracy) &&
               (!rootMeanSquaredError || contracts::isFiniteNonNegative(*rootMeanSquaredError));
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCCreateMLTrainResponse::toJson() const {
  contracts::Json object = {{"task_id", taskID},       {"task_kind", taskKind},     {"row_count", rowCount},
                            {"feature_columns", featureColumns}, {"model_bytes", modelBytes},
                            {"training_seconds", trainingSeconds}};
  contracts::putOptional(object, "training_accuracy", trainingAccuracy);
  contracts::putOptional(object, "validation_accuracy", validationAccuracy);
  contracts::putOptional(object, "root_mean_squared_error", rootMeanSquaredError);
  return object;
}

XPCCreateMLTrainResponse XPCCreateMLTrainResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "task_kind"),
          json::requireInt<std::int64_t>(object, "row_count"),
          contracts::requireStringList(object, "feature_columns"),
          json::requireInt<std::int64_t>(object, "model_bytes"),
          json::requireDouble(object, "training_seconds"),
          json::optionalDouble(object, "training_accuracy"),
          json::optionalDouble(object, "validation_accuracy"),
          json::optionalDouble(object, "root_mean_squared_error")};
}

}  // namespace tolvane
