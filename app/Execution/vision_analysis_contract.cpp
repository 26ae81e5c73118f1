/*
 * Turns a job's options into a bounded image-analysis request, checks requests and responses, and
 * maps both records to and from JSON. normalized() starts from the record's defaults, clamps the
 * options that the runtime id reads and ends in validate(), while decode() gives the shared strict
 * decoder the field map and the error case for unreadable text. One mapping lambda per record
 * serves both toJson() and fromJson(), so the two directions share their keys. The limits used for
 * clamping are the ones validate() tests, so the two must change together.
 */
#include "app/Execution/vision_analysis_contract.h"

#include <algorithm>
#include <cmath>

namespace tolvane {

using contracts::Json;
using contracts::raise;
using VisionAnalysisError = XPCVisionAnalysisContractError;

std::string_view errorDomain(XPCVisionAnalysisContractError) noexcept { return "XPCVisionAnalysisContractError"; }

std::string_view errorDescription(XPCVisionAnalysisContractError e) noexcept {
  switch (e) {
    case VisionAnalysisError::malformedRequest: return "XPC Vision analysis request is malformed";
    case VisionAnalysisError::invalidTaskID: return "XPC Vision analysis request has an invalid task id";
    case VisionAnalysisError::invalidOperation: return "XPC Vision analysis operation is not permitted";
    case VisionAnalysisError::malformedResponse: return "Vision analysis worker returned an invalid response";
    case VisionAnalysisError::inputTooLarge: return "input_rejected: Vision analysis input exceeds the 100 MiB worker limit";
    case VisionAnalysisError::outputTooLarge: return "result_rejected: Vision analysis result exceeds the XPC response limit";
    case VisionAnalysisError::invalidInput: return "input_rejected: Vision analysis input is malformed";
  }
  // Reached only if e holds a value outside the enumerators. With no default label in the switch,
  // a compiler can warn when a new case has no message.
  return {};
}

namespace {
constexpr std::int64_t kMaxHands = 16;
constexpr std::int64_t kMaxRectangles = 50;

// The result points into options, so it is valid only while that object lives unchanged. A key
// that is present with a JSON null gives a non-null pointer, which the readers below then turn
// down because it is not a number.
const Json* option(const Json& options, std::string_view key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(std::string(key));
  return it == options.end() ? nullptr : &*it;
}

// At most `limit` first, then at least 1.
std::int64_t clampCount(std::int64_t value, std::int64_t limit) {
  // With a limit of 100, 500 gives 100 and -3 gives 1.
  return std::max<std::int64_t>(std::min(value, limit), 1);
}
// Expects a value that number() has passed: clamp cannot bring a NaN into range.
double clampUnit(double value) { return std::clamp(value, 0.0, 1.0); }
}  // namespace

namespace vision_analysis_options {

std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Reading through double lets 3.0 count as the integer 3, but whole numbers beyond 2^53 may be
  // rounded before the checks.
  const double v = value->get<double>();
  constexpr double kTwoTo63 = 9'223'372'036'854'775'808.0;
  // These tests must come before the cast, which is undefined for a value that does not fit. The
  // upper bound is exclusive because 2^63 itself does not fit, while -2^63 does.
  if (!std::isfinite(v) || std::trunc(v) != v || v < -kTwoTo63 || v >= kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace vision_analysis_options

bool XPCVisionAnalysisRequest::isSupportedRuntimeID(std::string_view runtimeID) noexcept {
  // The match is exact and case-sensitive, so "Vision_face" is not found.
  return std::find(supportedRuntimeIDs.begin(), supportedRuntimeIDs.end(), runtimeID) != supportedRuntimeIDs.end();
}

std::int64_t XPCVisionAnalysisRequest::labelLimit(std::string_view runtimeID) noexcept {
  return runtimeID == "vision_classify" ? 200 : 100;
}

XPCVisionAnalysisRequest XPCVisionAnalysisRequest::normalized(std::string_view taskID, std::string_view runtimeID,
                                                              const Json& options) {
  using vision_analysis_options::integer;
  using vision_analysis_options::number;
  // Fills the first two members by position; the others keep their defaults of 20 labels, 0.05
  // confidence, 4 hands and 10 rectangles.
  XPCVisionAnalysisRequest r{std::string(taskID), std::string(runtimeID)};
  auto readConfidence = [&] {
    if (auto v = number(option(options, "min_confidence"))) r.minConfidence = clampUnit(*v);
  };
  if (runtimeID == "vision_detect" || runtimeID == "vision_classify") {
    // A max_labels of 500 becomes 200 for vision_classify and 100 for vision_detect.
    if (auto v = integer(option(options, "max_labels"))) r.maxLabels = clampCount(*v, labelLimit(runtimeID));
    readConfidence();
  } else if (runtimeID == "vision_hand_pose") {
    if (auto v = integer(option(options, "max_hands"))) r.maxHands = clampCount(*v, kMaxHands);
  } else if (runtimeID == "vision_rectangles") {
    if (auto v = integer(option(options, "max_rectangles"))) r.maxRectangles = clampCount(*v, kMaxRectangles);
    readConfidence();
  }
  // The numbers are in range by now, whether clamped or default, so only the two ids can fail
  // here.
  r.validate();
  return r;
}

namespace {
// The order of these calls is the order of the keys in the encoded text.
constexpr auto mapVisionAnalysisRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("max_labels", r.maxLabels);
  io.required("min_confidence", r.minConfidence);
  io.required("max_hands", r.maxHands);
  io.required("max_rectangles", r.maxRectangles);
};

constexpr auto mapVisionAnalysisResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("image_count", r.imageCount);
};
}  // namespace

XPCVisionAnalysisRequest XPCVisionAnalysisRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVisionAnalysisRequest>(data, std::nullopt, mapVisionAnalysisRequest,
                                                           VisionAnalysisError::malformedRequest);
}

void XPCVisionAnalysisRequest::validate() const {
  // Tested first, so a request with a bad task id and a bad runtime id reports the task id.
  if (!contracts::isTaskID(taskID)) raise(VisionAnalysisError::invalidTaskID);
  // The label bound depends on the runtime id: 150 labels pass for vision_classify but fail for
  // vision_detect.
  bool valid = isSupportedRuntimeID(runtimeID) && maxLabels >= 1 && maxLabels <= labelLimit(runtimeID) &&
               contracts::isInClosedRange(minConfidence, 0.0, 1.0) && maxHands >= 1 && maxHands <= kMaxHands &&
               maxRectangles >= 1 && maxRectangles <= kMaxRectangles;
  if (!valid) raise(VisionAnalysisError::invalidOperation);
}

Json XPCVisionAnalysisRequest::toJson() const { return record_mapping::encode(*this, mapVisionAnalysisRequest); }

XPCVisionAnalysisRequest XPCVisionAnalysisRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCVisionAnalysisRequest>(object, mapVisionAnalysisRequest);
}

void XPCVisionAnalysisResponse::validate() const {
  // Every failure in a response, a bad task id included, gives the same malformedResponse case.
  bool valid = contracts::isTaskID(taskID) && XPCVisionAnalysisRequest::isSupportedRuntimeID(runtimeID) &&
               contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && imageCount >= 1 && imageCount <= kMaxImages;
  if (!valid) raise(VisionAnalysisError::malformedResponse);
}

Json XPCVisionAnalysisResponse::toJson() const { return record_mapping::encode(*this, mapVisionAnalysisResponse); }

XPCVisionAnalysisResponse XPCVisionAnalysisResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCVisionAnalysisResponse>(object, mapVisionAnalysisResponse);
}

}  // namespace tolvane
