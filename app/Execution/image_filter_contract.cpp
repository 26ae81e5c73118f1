/*
 * Validates and maps the image filter request, its operations and the worker's reply. A request's
 * validate() checks the task id, then the length of the chain, then each operation against a table
 * of amount ranges, and the first breach raises its error. Key mappings are kept apart from these
 * checks, and each record uses a single mapping for both encoding and decoding.
 */
#include "app/Execution/image_filter_contract.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolvane {

using ImageFilterError = XPCImageFilterContractError;

std::string_view errorDomain(XPCImageFilterContractError) noexcept { return "XPCImageFilterContractError"; }

std::string_view errorDescription(XPCImageFilterContractError e) noexcept {
  switch (e) {
    case ImageFilterError::malformedRequest: return "image-filter XPC request is malformed";
    case ImageFilterError::invalidTaskID: return "image-filter XPC request has an invalid task id";
    case ImageFilterError::invalidOperation: return "image-filter request contains an unsupported operation";
    case ImageFilterError::inputTooLarge: return "input_rejected: image filter input exceeds the 100 MiB worker limit";
    case ImageFilterError::malformedResponse: return "image-filter worker returned an invalid response";
  }
  // Only a value outside the enum gets this empty text.
  return {};
}

namespace {
// Both ends are inclusive. validate() looks names up in this table and not in allowedNames, so a
// new filter has to be added to both.
struct AmountRange {
  std::string_view name;
  double low;
  double high;
};
// A range of [0, 0] means the filter takes no amount: exactly 0 (or -0).
constexpr AmountRange kAmountRanges[] = {
    {"auto_enhance", 0, 0}, {"grayscale", 0, 0}, {"invert", 0, 0},     {"sepia", 0, 1},      {"blur", 0, 50},
    {"sharpen", 0, 2},      {"brightness", -1, 1}, {"contrast", 0, 4}, {"saturation", 0, 4},
};

}  // namespace

void XPCImageFilterOperation::validate() const {
  // Names match exactly, including case, so "Blur" is not found.
  const auto* range = std::find_if(std::begin(kAmountRanges), std::end(kAmountRanges),
                                   [&](const AmountRange& r) { return r.name == name; });
  // The end test must come first, since range->low may not be read when no entry matched. An
  // unknown name and a bad amount raise the same error: blur takes 50 but not 50.5, and grayscale
  // refuses 0.1.
  if (range == std::end(kAmountRanges) || !contracts::isInClosedRange(amount, range->low, range->high))
    contracts::raise(ImageFilterError::invalidOperation);
}

namespace {
// The filter's name travels under the key "op", unlike the field it fills.
constexpr auto mapImageFilterOperation = [](auto& io, auto& r) {
  io.required("op", r.name);
  io.required("amount", r.amount);
};

constexpr auto mapImageFilterRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("operations", r.operations);
};

constexpr auto mapImageFilterResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("image_count", r.imageCount);
};
}  // namespace

contracts::Json XPCImageFilterOperation::toJson() const {
  return record_mapping::encode(*this, mapImageFilterOperation);
}

XPCImageFilterOperation XPCImageFilterOperation::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCImageFilterOperation>(object, mapImageFilterOperation);
}

XPCImageFilterRequest XPCImageFilterRequest::decode(std::string_view data) {
  // Passes malformedRequest as the error for this decoding, whereas fromJson() names no contract
  // error.
  return contracts::decodeStrict<XPCImageFilterRequest>(data, std::nullopt, mapImageFilterRequest, ImageFilterError::malformedRequest);
}

void XPCImageFilterRequest::validate() const {
  // Checked first, so a request with both a bad id and bad operations reports invalidTaskID.
  if (!contracts::isTaskID(taskID)) contracts::raise(ImageFilterError::invalidTaskID);
  // One to eight operations are allowed; an empty chain and a ninth step both count as
  // invalidOperation.
  if (operations.empty() || operations.size() > kMaxOperations) contracts::raise(ImageFilterError::invalidOperation);
  // Stops at the first operation that throws.
  for (const auto& operation : operations) operation.validate();
}

contracts::Json XPCImageFilterRequest::toJson() const { return record_mapping::encode(*this, mapImageFilterRequest); }

XPCImageFilterRequest XPCImageFilterRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCImageFilterRequest>(object, mapImageFilterRequest);
}

void XPCImageFilterResponse::validate() const {
  // Every failed condition ends in the same malformedResponse, so the error does not tell which
  // field was wrong. An image count of 0, the field's default, is refused.
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && imageCount >= 1 && imageCount <= kMaxImages;
  if (!valid) contracts::raise(ImageFilterError::malformedResponse);
}

contracts::Json XPCImageFilterResponse::toJson() const { return record_mapping::encode(*this, mapImageFilterResponse); }

XPCImageFilterResponse XPCImageFilterResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCImageFilterResponse>(object, mapImageFilterResponse);
}

}  // namespace tolvane
