/*
 * Converts composition requests and results to and from JSON and holds the limits they must meet.
 * One field list per record drives encoding and decoding, and the request's lists also supply its
 * allowed keys, so these stay in step. An incoming request passes the byte cap and top-level keys,
 * then the clip keys, then typed conversion, then validate(). Failures of shape are raised as
 * malformedRequest, failures of value as invalidTaskID or invalidInput. A result read with
 * fromJson() has had no range checks until validate() is run on it.
 */
#include "app/Execution/video_composition_contract.h"

#include <algorithm>

namespace tolvane {

using AVComposeError = XPCAVComposeContractError;

std::string_view errorDomain(XPCAVComposeContractError) noexcept { return "XPCAVComposeContractError"; }

std::string_view errorDescription(XPCAVComposeContractError e) noexcept {
  switch (e) {
    case AVComposeError::malformedRequest: return "AV composition XPC request is malformed";
    case AVComposeError::invalidTaskID: return "AV composition XPC request has an invalid task id";
    case AVComposeError::invalidInput: return "AV composition XPC request has invalid clip options";
    case AVComposeError::inputTooLarge: return "input_rejected: AV composition input exceeds the 4 GiB worker limit";
    case AVComposeError::outputTooLarge: return "result_rejected: AV composition output exceeds the 4 GiB worker limit";
    case AVComposeError::malformedResponse: return "AV composition worker returned an invalid response";
    case AVComposeError::executionFailed: return "AV composition worker failed";
  }
  return {};
}

namespace {
// io sets the direction, so one list serves encoding, decoding and keysOf. An end_seconds without
// a value is left out of the encoded clip.
constexpr auto mapClip = [](auto& io, auto& r) {
  io.required("start_seconds", r.startSeconds);
  io.optional("end_seconds", r.endSeconds);
};

constexpr auto mapAVComposeRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("clips", r.clips);
  io.required("preset", r.preset);
  io.required("mute", r.mute);
};

// Exact, case-sensitive match, so "High" is refused. The checks of request and response both rely
// on it.
bool isPreset(std::string_view preset) { return preset == "high" || preset == "passthrough"; }

// A start of 1800 with no end passes, but 1800 to 1800 fails because the end must lie after the
// start.
bool clipValid(const XPCAVComposeRequest::Clip& clip) {
  constexpr double kMax = XPCAVComposeRequest::kMaxClipSeconds;
  // NaN > kMax is false, so the finite check is what refuses NaN.
  if (!contracts::isFiniteNonNegative(clip.startSeconds) || clip.startSeconds > kMax) return false;
  if (clip.endSeconds && !(contracts::isFinite(*clip.endSeconds) && *clip.endSeconds <= kMax &&
                           *clip.endSeconds > clip.startSeconds))
    return false;
  return true;
}

// Every clip is an object with exactly the clip keys.
bool clipKeysValid(const contracts::Json& object) {
  // Built once on the first call. Being static, it can be used in the lambda below without a
  // capture.
  static const record_mapping::KeySet keys = record_mapping::keysOf<XPCAVComposeRequest::Clip>(mapClip);
  // at() relies on decode() calling this only after the top-level keys, clips among them, were
  // accepted.
  const auto& clips = object.at("clips");
  if (!clips.is_array()) return false;
  // An empty list passes here; validate() refuses it later as invalidInput.
  return std::all_of(clips.begin(), clips.end(), [](const contracts::Json& clip) {
    return contracts::hasKeySet(clip, {keys.required, keys.optional});
  });
}

}  // namespace

contracts::Json XPCAVComposeRequest::Clip::toJson() const { return record_mapping::encode(*this, mapClip); }

XPCAVComposeRequest::Clip XPCAVComposeRequest::Clip::fromJson(const contracts::Json& object) {
  return record_mapping::decode<Clip>(object, mapClip);
}

XPCAVComposeRequest XPCAVComposeRequest::decode(std::string_view data) {
  static const record_mapping::KeySet keys = record_mapping::keysOf<XPCAVComposeRequest>(mapAVComposeRequest);
  std::optional<contracts::Json> object =
      contracts::detail::strictParse(data, kMaxRequestBytes, {keys.required, keys.optional});
  if (!object || !clipKeysValid(*object)) contracts::raise(AVComposeError::malformedRequest);
  // The optional lets the record outlive the try block, which holds only the conversion: the keys
  // are right by now, but a value may still have the wrong type.
  std::optional<XPCAVComposeRequest> request;
  try {
    request.emplace(fromJson(*object));
  } catch (const json::JsonError&) {
    contracts::raise(AVComposeError::malformedRequest);
  }
  request->validate();
  // Returning *request without the move would copy the record, since it is not a plain local
  // variable.
  return std::move(*request);
}

void XPCAVComposeRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(AVComposeError::invalidTaskID);
  // The empty test is needed because all_of is true for an empty list. Clips are checked one by
  // one and never against each other, so 5 to 9 followed by 1 to 9 is accepted.
  bool valid = !clips.empty() && clips.size() <= static_cast<std::size_t>(kMaxComposeClips) && isPreset(preset) &&
               std::all_of(clips.begin(), clips.end(), clipValid);
  if (!valid) contracts::raise(AVComposeError::invalidInput);
}

contracts::Json XPCAVComposeRequest::toJson() const { return record_mapping::encode(*this, mapAVComposeRequest); }

XPCAVComposeRequest XPCAVComposeRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAVComposeRequest>(object, mapAVComposeRequest);
}

// Looks at the record alone and does not compare it with the request it answers. A width or height
// of 0 is allowed, while the clip count and output size start at 1.
void XPCAVComposeResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && clipCount >= 1 && clipCount <= kMaxComposeClips && isPreset(preset) &&
               outputBytes >= 1 && outputBytes <= kMaxOutputBytes && contracts::isFiniteNonNegative(outputSeconds) &&
               width >= 0 && height >= 0 && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(AVComposeError::malformedResponse);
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
