#include "app/Execution/video_composition_contract.h"

#include <algorithm>

namespace tolvane {

using E = XPCAVComposeContractError;

std::string_view errorDomain(XPCAVComposeContractError) noexcept { return "XPCAVComposeContractError"; }

std::string_view errorDescription(XPCAVComposeContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "AV composition XPC request is malformed";
    case E::invalidTaskID: return "AV composition XPC request has an invalid task id";
    case E::invalidInput: return "AV composition XPC request has invalid clip options";
    case E::inputTooLarge: return "input_rejected: AV composition input exceeds the 4 GiB worker limit";
    case E::outputTooLarge: return "result_rejected: AV composition output exceeds the 4 GiB worker limit";
    case E::malformedResponse: return "AV composition worker returned an invalid response";
    case E::executionFailed: return "AV composition worker failed";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "clips", "preset", "mute"};

bool isPreset(std::string_view preset) { return preset == "high" || preset == "passthrough"; }

bool clipValid(const XPCAVComposeRequest::Clip& clip) {
  constexpr double kMax = XPCAVComposeRequest::kMaxClipSeconds;
  if (!contracts::isFiniteNonNegative(clip.startSeconds) || clip.startSeconds > kMax) return false;
  if (clip.endSeconds && !(contracts::isFinite(*clip.endSeconds) && *clip.endSeconds <= kMax &&
                           *clip.endSeconds > clip.startSeconds))
    return false;
  return true;
}

// Every clip is an object whose keys are among the two clip keys.
bool clipKeysValid(const contracts::Json& object) {
  const auto& clips = object.at("clips");
  if (!clips.is_array()) return false;
  return std::all_of(clips.begin(), clips.end(), [](const contracts::Json& clip) {
    if (!clip.is_object()) return false;
    return std::all_of(clip.items().begin(), clip.items().end(), [](const auto& item) {
      return item.key() == "start_seconds" || item.key() == "end_seconds";
    });
  });
}

}  // namespace

contracts::Json XPCAVComposeRequest::Clip::toJson() const {
  contracts::Json object = {{"start_seconds", startSeconds}};
  contracts::putOptional(object, "end_seconds", endSeconds);
  return object;
}

XPCAVComposeRequest::Clip XPCAVComposeRequest::Clip::fromJson(const contracts::Json& object) {
  return {json::requireDouble(object, "start_seconds"), json::optionalDouble(object, "end_seconds")};
}

XPCAVComposeRequest XPCAVComposeRequest::decode(std::string_view data) {
  std::optional<contracts::Json> object = contracts::detail::strictParse(data, kMaxRequestBytes, {kRequestKeys});
  if (!object || !clipKeysValid(*object)) contracts::raise(E::malformedRequest);
  std::optional<XPCAVComposeRequest> request;
  try {
    request.emplace(fromJson(*object));
  } catch (const json::JsonError&) {
    contracts::raise(E::malformedRequest);
  }
  request->validate();
  return std::move(*request);
}

void XPCAVComposeRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
  bool valid = !clips.empty() && clips.size() <= static_cast<std::size_t>(kMaxComposeClips) && isPreset(preset) &&
               std::all_of(clips.begin(), clips.end(), clipValid);
  if (!valid) contracts::raise(E::invalidInput);
}

contracts::Json XPCAVComposeRequest::toJson() const {
  contracts::Json list = contracts::Json::array();
  for (const auto& clip : clips) list.push_back(clip.toJson());
  return {{"task_id", taskID}, {"clips", std::move(list)}, {"preset", preset}, {"mute", mute}};
}

XPCAVComposeRequest XPCAVComposeRequest::fromJson(const contracts::Json& object) {
  XPCAVComposeRequest request;
  request.taskID = json::requireString(object, "task_id");
  for (const auto& clip : json::requireArray(object, "clips")) {
    if (!clip.is_object()) json::detail::throwWrongType("clips", "array of objects");
    request.clips.push_back(Clip::fromJson(clip));
  }
  request.preset = json::requireString(object, "preset");
  request.mute = json::requireBool(object, "mute");
  return request;
}

void XPCAVComposeResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && clipCount >= 1 && clipCount <= kMaxComposeClips && isPreset(preset) &&
               outputBytes >= 1 && outputBytes <= kMaxOutputBytes && contracts::isFiniteNonNegative(outputSeconds) &&
               width >= 0 && height >= 0 && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(E::malformedResponse);
}

namespace {
constexpr auto mapAVComposeResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("clip_count", r.clipCount);
  io.required("preset", r.preset);
  io.required("output_bytes", r.outputBytes);
  io.required("output_seconds", r.outputSeconds);
  io.required("width", r.width);
  io.required("height", r.height);
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

contracts::Json XPCAVComposeResponse::toJson() const { return record_mapping::encode(*this, mapAVComposeResponse); }

XPCAVComposeResponse XPCAVComposeResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAVComposeResponse>(object, mapAVComposeResponse);
}

}  // namespace tolvane
