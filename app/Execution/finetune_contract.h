// Language-model fine-tuning job ("mlx_finetune"): strict request decoding,
// the response describing the adapter file, and errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

// The tests compare these errors by number, from malformedRequest as 0 to malformedResponse as 7,
// so inserting or reordering enumerators shifts the codes they expect.
enum class XPCMLXFinetuneContractError {
  malformedRequest,
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  invalidExamples,
  invalidTrainingControls,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXFinetuneContractError e) noexcept;
std::string_view errorDomain(XPCMLXFinetuneContractError) noexcept;

// A default-built request fails validate, since its zero controls lie below their minimums. The
// tests fill the fields by position, so their order matters too.
struct XPCMLXFinetuneRequest {
  // Counts the encoded JSON, while the two limits below count decoded text. Escapes can push a
  // request over this cap although its texts pass validate: 16 MiB of double quotes takes 32 MiB
  // once escaped.
  static constexpr std::size_t kMaxBytes = 20'971'520;
  static constexpr std::size_t kExampleMaxBytes = 262'144;
  static constexpr std::size_t kExamplesMaxBytes = 16'777'216;

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::vector<std::string> trainingExamples;
  std::vector<std::string> validationExamples;
  std::int64_t iterations = 0;
  double learningRate = 0;
  std::int64_t batchSize = 0;
  std::int64_t loraLayerCount = 0;

  // Raises malformedRequest for oversized or badly formed input, otherwise the code of the first
  // rule that validate finds broken.
  static XPCMLXFinetuneRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXFinetuneRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXFinetuneRequest&, const XPCMLXFinetuneRequest&) = default;
};

struct XPCMLXFinetuneResponse {
  static constexpr std::size_t kReplyMaxBytes = 16'384;  // the app refuses larger replies
  static constexpr std::int64_t kOutputMaxBytes = 1'073'741'824;

  std::string taskID;
  std::string modelID;
  std::int64_t iterationsCompleted = 0;
  std::int64_t iterationsRequested = 0;
  std::int64_t trainingExamples = 0;
  std::int64_t validationExamples = 0;
  std::int64_t loraLayerCount = 0;
  std::string stoppedReason;  // "iterations_complete" or "execution_deadline"
  std::optional<double> finalTrainingLoss;
  std::int64_t outputBytes = 0;
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXFinetuneResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Doubles are compared exactly, so a record with a NaN loss is unequal even to itself.
  friend bool operator==(const XPCMLXFinetuneResponse&, const XPCMLXFinetuneResponse&) = default;
};

// The plain method with its records.
inline constexpr Selector<XPCMLXFinetuneRequest, XPCMLXFinetuneResponse> kMLXFinetuneMethod{job_kinds::kMLXFinetune.plain};

}  // namespace tolvane
