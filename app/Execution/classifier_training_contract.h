// Classifier-training job ("createml_train"): a tabular classifier or
// regressor trained from one CSV file; the model returns as a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

// Each enumerator needs a case in errorDescription, or its text will be empty. A request's
// validate() raises invalidTaskID or invalidInput, a response's only malformedResponse.
enum class XPCCreateMLTrainContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCCreateMLTrainContractError e) noexcept;
std::string_view errorDomain(XPCCreateMLTrainContractError) noexcept;

inline constexpr std::size_t kMaxColumnNameBytes = 255;

struct XPCCreateMLTrainRequest {
  // Limit in bytes for the encoded request, handed to the strict decoder by decode().
  static constexpr std::size_t kMaxRequestBytes = 4'096;
  static constexpr std::int64_t kMaxRows = 100'000;

  std::string taskID;
  std::string targetColumn;
  std::string taskKind;  // "classify" or "regress"
  // The initial 0 is below the minimum of 1, so a request whose row limit was not set fails
  // validate().
  std::int64_t maximumRows = 0;

  static XPCCreateMLTrainRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCCreateMLTrainRequest fromJson(const contracts::Json& object);
  // Does not itself call validate(), so check a request before encoding it.
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCCreateMLTrainRequest&, const XPCCreateMLTrainRequest&) = default;
};

struct XPCCreateMLTrainResponse {
  static constexpr std::size_t kMaxFeatureColumns = 1'024;
  // 100 * 1024 * 1024 bytes; the text for outputTooLarge names the same limit and must change with
  // it.
  static constexpr std::int64_t kMaxModelBytes = 104'857'600;

  std::string taskID;
  std::string taskKind;
  std::int64_t rowCount = 0;
  // Must hold 1 to 1,024 names, each non-empty and at most 255 bytes.
  std::vector<std::string> featureColumns;
  std::int64_t modelBytes = 0;
  double trainingSeconds = 0;
  std::optional<double> trainingAccuracy;
  std::optional<double> validationAccuracy;
  // Any finite value from 0 upwards, not limited to 1 like the accuracies.
  std::optional<double> rootMeanSquaredError;

  void validate() const;
  contracts::Json toJson() const;
  static XPCCreateMLTrainResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCCreateMLTrainResponse&, const XPCCreateMLTrainResponse&) = default;
};

inline constexpr Selector<XPCCreateMLTrainRequest, XPCCreateMLTrainResponse> kCreateMLTrainMethod{job_kinds::kTabularTraining.plain};

}  // namespace tolvane
