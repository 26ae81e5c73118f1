/*
 * Defines which PDF jobs and results are well formed, and maps both to and from JSON. A request
 * passes from decode through the strict decoder to validate, where the operation name decides how
 * many inputs and which options are allowed. A response is checked by its output kind, which
 * decides whether the result is inline text or counted output bytes. The two records share one
 * list of operation names but report failures through different error cases.
 */
#include "app/Execution/pdf_operations_contract.h"

#include <algorithm>
#include <array>

namespace tolvane {

using PDFKitOpsError = XPCPDFKitOpsContractError;

std::string_view errorDomain(XPCPDFKitOpsContractError) noexcept { return "XPCPDFKitOpsContractError"; }

std::string_view errorDescription(XPCPDFKitOpsContractError e) noexcept {
  switch (e) {
    case PDFKitOpsError::malformedRequest: return "PDF XPC request is malformed";
    case PDFKitOpsError::invalidTaskID: return "PDF XPC request has an invalid task id";
    case PDFKitOpsError::invalidInput: return "PDF XPC request has invalid operation options";
    case PDFKitOpsError::inputTooLarge: return "input_rejected: PDF input exceeds the 1 GiB worker limit";
    case PDFKitOpsError::outputTooLarge: return "result_rejected: PDF output exceeds the 1 GiB worker limit";
    case PDFKitOpsError::malformedResponse: return "PDF worker returned an invalid response";
    case PDFKitOpsError::executionFailed: return "PDF worker failed";
  }
  return {};
}

namespace {
// Requests and responses are both checked against this list. A name added here without touching
// requestOptionsValid gets the default rules: exactly one input, no pages and no watermark text.
constexpr std::array<std::string_view, 6> kOperations{"extract_text", "page_count", "merge",
                                                      "split",        "extract_pages", "watermark"};

bool isOperation(std::string_view op) { return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end(); }

// Tests the general limits first, then the rules of the single operation. An option that the
// operation does not use must be absent, not merely empty.
bool requestOptionsValid(const XPCPDFKitOpsRequest& r) {
  if (!isOperation(r.operation)) return false;
  // Outer bounds for the count, 1 to 51; the operation rule below narrows them further.
  if (r.inputCount < 1 || r.inputCount > XPCPDFKitOpsRequest::kMaxInputs) return false;
  if (r.pages && r.pages->size() > XPCPDFKitOpsRequest::kMaxOptionBytes) return false;
  if (r.watermarkText && r.watermarkText->size() > XPCPDFKitOpsRequest::kMaxOptionBytes) return false;
  // Merge takes 2 to 51 inputs and the other operations exactly one, so a split with 2 inputs
  // fails here.
  if (r.operation == "merge" ? r.inputCount < 2 : r.inputCount != 1) return false;
  bool selectsPages = r.operation == "split" || r.operation == "extract_pages";
  // Split and extract_pages need page text that is not blank; elsewhere even an empty string is
  // rejected. Range syntax is not parsed here, only presence and length are tested.
  if (selectsPages ? !r.pages || contracts::isBlank(*r.pages) : r.pages.has_value()) return false;
  // Watermark text is stamped as given: white space alone is content.
  if (r.operation == "watermark" ? !r.watermarkText || r.watermarkText->empty() : r.watermarkText.has_value())
    return false;
  return true;
}

// The two ways to return a result exclude each other: inline text goes with zero output bytes, and
// file output goes with no inline text.
bool outputValid(const XPCPDFKitOpsResponse& r) {
  // The inline text must be present but may be empty, since the optional itself is tested and not
  // its length.
  if (r.outputKind == "inline_json")
    return r.inlineResultJSON && r.inlineResultJSON->size() <= XPCPDFKitOpsResponse::kMaxInlineResultBytes &&
           r.outputBytes == 0;
  // File output must have between 1 and 1,073,741,824 bytes, both ends included.
  if (r.outputKind == "pdf" || r.outputKind == "bundle")
    return !r.inlineResultJSON && r.outputBytes >= 1 && r.outputBytes <= XPCPDFKitOpsResponse::kMaxOutputBytes;
  return false;
}

// Absent page ranges and watermarks travel as null: every key is always sent.
constexpr auto mapPDFKitOpsRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("op", r.operation);
  io.required("input_count", r.inputCount);
  io.nullable("pages", r.pages);
  io.nullable("watermark_text", r.watermarkText);
};

}  // namespace

XPCPDFKitOpsRequest XPCPDFKitOpsRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCPDFKitOpsRequest>(data, kMaxRequestBytes, mapPDFKitOpsRequest, PDFKitOpsError::malformedRequest);
}

void XPCPDFKitOpsRequest::validate() const {
  // Runs before the option check, so a request wrong in both respects reports invalidTaskID.
  if (!contracts::isTaskID(taskID)) contracts::raise(PDFKitOpsError::invalidTaskID);
  if (!requestOptionsValid(*this)) contracts::raise(PDFKitOpsError::invalidInput);
}

contracts::Json XPCPDFKitOpsRequest::toJson() const { return record_mapping::encode(*this, mapPDFKitOpsRequest); }

XPCPDFKitOpsRequest XPCPDFKitOpsRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCPDFKitOpsRequest>(object, mapPDFKitOpsRequest);
}

void XPCPDFKitOpsResponse::validate() const {
  // Both counts must be at least 1 whatever the operation, so a result for zero pages is
  // malformed.
  bool valid = contracts::isTaskID(taskID) && isOperation(operation) && pageCount >= 1 && outputCount >= 1 &&
               contracts::isFiniteNonNegative(durationSeconds) && outputValid(*this);
  if (!valid) contracts::raise(PDFKitOpsError::malformedResponse);
}

namespace {
constexpr auto mapPDFKitOpsResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("op", r.operation);
  io.required("page_count", r.pageCount);
  io.required("output_kind", r.outputKind);
  io.required("output_count", r.outputCount);
  io.required("output_bytes", r.outputBytes);
  // Unlike the request options, an absent inline result drops its key instead of travelling as
  // null.
  io.optional("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

contracts::Json XPCPDFKitOpsResponse::toJson() const { return record_mapping::encode(*this, mapPDFKitOpsResponse); }

XPCPDFKitOpsResponse XPCPDFKitOpsResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCPDFKitOpsResponse>(object, mapPDFKitOpsResponse);
}

}  // namespace tolvane
