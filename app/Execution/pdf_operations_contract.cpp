#include "app/Execution/pdf_operations_contract.h"

#include <algorithm>
#include <array>

namespace tolvane {

using E = XPCPDFKitOpsContractError;

std::string_view errorDomain(XPCPDFKitOpsContractError) noexcept { return "XPCPDFKitOpsContractError"; }

std::string_view errorDescription(XPCPDFKitOpsContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "PDF XPC request is malformed";
    case E::invalidTaskID: return "PDF XPC request has an invalid task id";
    case E::invalidInput: return "PDF XPC request has invalid operation options";
    case E::inputTooLarge: return "input_rejected: PDF input exceeds the 1 GiB worker limit";
    case E::outputTooLarge: return "result_rejected: PDF output exceeds the 1 GiB worker limit";
    case E::malformedResponse: return "PDF worker returned an invalid response";
    case E::executionFailed: return "PDF worker failed";
  }
  return {};
}

namespace {

constexpr std::string_view kRequestKeys[] = {"task_id", "op", "input_count", "pages", "watermark_text"};
constexpr std::array<std::string_view, 6> kOperations{"extract_text", "page_count", "merge",
                                                      "split",        "extract_pages", "watermark"};

bool isOperation(std::string_view op) { return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end(); }

bool requestOptionsValid(const XPCPDFKitOpsRequest& r) {
  if (!isOperation(r.operation)) return false;
  if (r.inputCount < 1 || r.inputCount > XPCPDFKitOpsRequest::kMaxInputs) return false;
  if (r.pages && r.pages->size() > XPCPDFKitOpsRequest::kMaxOptionBytes) return false;
  if (r.watermarkText && r.watermarkText->size() > XPCPDFKitOpsRequest::kMaxOptionBytes) return false;
  if (r.operation == "merge" ? r.inputCount < 2 : r.inputCount != 1) return false;
  bool selectsPages = r.operation == "split" || r.operation == "extract_pages";
  if (selectsPages ? !r.pages || contracts::isBlank(*r.pages) : r.pages.has_value()) return false;
  // Watermark text is stamped as given: white space alone is content.
  if (r.operation == "watermark" ? !r.watermarkText || r.watermarkText->empty() : r.watermarkText.has_value())
    return false;
  return true;
}

bool outputValid(const XPCPDFKitOpsResponse& r) {
  if (r.outputKind == "inline_json")
    return r.inlineResultJSON && r.inlineResultJSON->size() <= XPCPDFKitOpsResponse::kMaxInlineResultBytes &&
           r.outputBytes == 0;
  if (r.outputKind == "pdf" || r.outputKind == "bundle")
    return !r.inlineResultJSON && r.outputBytes >= 1 && r.outputBytes <= XPCPDFKitOpsResponse::kMaxOutputBytes;
  return false;
}

contracts::Json stringOrNull(const std::optional<std::string>& value) {
  return value ? contracts::Json(*value) : contracts::Json(nullptr);
}

}  // namespace

XPCPDFKitOpsRequest XPCPDFKitOpsRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCPDFKitOpsRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCPDFKitOpsRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
  if (!requestOptionsValid(*this)) contracts::raise(E::invalidInput);
}

contracts::Json XPCPDFKitOpsRequest::toJson() const {
  return {{"task_id", taskID},
          {"op", operation},
          {"input_count", inputCount},
          {"pages", stringOrNull(pages)},
          {"watermark_text", stringOrNull(watermarkText)}};
}

XPCPDFKitOpsRequest XPCPDFKitOpsRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "op"),
          json::requireInt<std::int64_t>(object, "input_count"), json::optionalString(object, "pages"),
          json::optionalString(object, "watermark_text")};
}

void XPCPDFKitOpsResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && isOperation(operation) && pageCount >= 1 && outputCount >= 1 &&
               contracts::isFiniteNonNegative(durationSeconds) && outputValid(*this);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCPDFKitOpsResponse::toJson() const {
  contracts::Json object = {{"task_id", taskID},         {"op", operation},          {"page_count", pageCount},
                            {"output_kind", outputKind}, {"output_count", outputCount}, {"output_bytes", outputBytes}};
  contracts::putOptional(object, "inline_result_json", inlineResultJSON);
  object["duration_seconds"] = durationSeconds;
  return object;
}

XPCPDFKitOpsResponse XPCPDFKitOpsResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "op"),
          json::requireInt<std::int64_t>(object, "page_count"),
          json::requireString(object, "output_kind"),
          json::requireInt<std::int64_t>(object, "output_count"),
          json::requireInt<std::int64_t>(object, "output_bytes"),
          json::optionalString(object, "inline_result_json"),
          json::requireDouble(object, "duration_seconds")};
}

}  // namespace tolvane
