/*
 * Builds outgoing JSON frames and reads incoming ones. Builders assemble a payload and pass it
 * through frame(), which fixes the type-then-payload layout; serialize turns the result into text,
 * while terminalBytes encodes stored terminal frames with sorted keys and a size limit. Incoming
 * bytes go through parseMessage, and a payload then goes to the reader for its kind, which answers
 * none for a bad member. For an assignment, readAssign decodes and assignmentFault then judges the
 * values.
 */
#include "app/Capability/router_frames.h"

#include <regex>

#include "app/Execution/contract_conventions.h"
#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/live_telemetry.h"
#include "app/provider_failure_code.h"
#include "app/runner_progress.h"

namespace tolvane::router_frames {
namespace {

// Both a throw from toJson and a result that is not an object end in the empty object, so callers
// can place the value in a frame unchecked.
template <class Record>
json::Json recordObject(const Record& record) {
  try {
    json::Json object = record.toJson();
    if (object.is_object()) return object;
  } catch (const std::exception&) {
  }
  return json::Json::object();
}

json::Json frame(std::string_view type, json::Json payload) {
  json::Json out = json::Json::object();
  out["type"] = std::string(type);
  out["payload"] = std::move(payload);
  return out;
}

// The generation comes from effectiveDeliveryGeneration, which falls back to the attempt: with no
// generation and attempt 2, the payload carries 2.
json::Json taskGeneration(const TaskAssignment& assignment) {
  json::Json payload = json::Json::object();
  payload["task_id"] = assignment.id;
  payload["delivery_generation"] = assignment.effectiveDeliveryGeneration();
  return payload;
}

// Cuts UTF-8 text after `limit` code points without splitting a sequence.
std::string cutCodePoints(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A continuation byte has the form 10xxxxxx, so masking with 0xC0 counts only bytes that start
    // a code point. With "aé" and limit 1, the lead byte at index 1 finds count already 1 and the
    // text is cut to "a".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// Uses the encoder as the validator: dumping a string throws when its bytes are not valid UTF-8.
bool isUtf8(std::string_view bytes) {
  try {
    (void)json::Json(std::string(bytes)).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The pointer refers into the object, so it is valid only while that object lives and is not
// changed. Null covers a non-object, a missing key and a value of another type alike.
const std::string* stringMember(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

json::Json capability(const CapabilityProfile& profile) { return frame("capability", recordObject(profile)); }

json::Json heartbeat(const LiveTelemetry& telemetry, const AvailabilitySnapshot& availability,
                     const std::vector<std::string>& activeTaskIds) {
  json::Json out = frame("heartbeat", recordObject(telemetry));
  out["availability"] = recordObject(availability);
  // Created before the loop, since with no active task the loop body never runs and the member
  // would be missing.
  out["active_task_ids"] = json::Json::array();
  for (const auto& id : activeTaskIds) out["active_task_ids"].push_back(id);
  return out;
}

json::Json assignmentAck(const TaskAssignment& assignment) {
  return frame("assignment_ack", taskGeneration(assignment));
}

json::Json cancelAck(std::string_view taskId) {
  json::Json payload = json::Json::object();
  payload["task_id"] = std::string(taskId);
  return frame("cancel_ack", std::move(payload));
}

json::Json assignmentStarted(const TaskAssignment& assignment) {
  return frame("assignment_started", taskGeneration(assignment));
}

json::Json progress(const RunnerProgress& progress, const std::optional<std::string>& partialText) {
  // Works on a copy so the caller's record keeps its own text; none in partialText clears the
  // copied text.
  RunnerProgress throttled = progress;
  throttled.partialText = partialText;
  return frame("progress", recordObject(throttled));
}

json::Json complete(json::Json result, const TaskAssignment* assignment) {
  if (!result.is_object()) result = json::Json::object();
  // Without an assignment, a generation already present in the result is removed, not passed on.
  if (assignment != nullptr) result = assignment->terminalDeliveryPayload(std::move(result));
  else result.erase("delivery_generation");
  return frame("complete", std::move(result));
}

json::Json failed(std::string_view taskId, std::string_view reason, std::string_view failureCode,
                  const TaskAssignment* assignment) {
  json::Json payload = json::Json::object();
  payload["task_id"] = std::string(taskId);
  payload["reason"] = cutCodePoints(reason, kMaxFailureReasonCharacters);
  payload["failure_code"] = std::string(failureCode);
  if (assignment != nullptr) payload = assignment->terminalDeliveryPayload(std::move(payload));
  return frame("failed", std::move(payload));
}

namespace {
// nlohmann's unordered json keeps its keys sorted, which is the stored form.
std::optional<std::string> sortedBytes(const json::Json& frame) {
  try {
    // The strict dump comes first because it throws on a non-finite number, which nlohmann's own
    // dump would write as null. Parsing the text again moves the members into the sorted
    // container.
    auto text = json::dump(frame);
    return nlohmann::json::parse(text).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

TerminalBytes terminalBytes(std::string_view type, const json::Json& payload, const TaskAssignment& assignment) {
  json::Json frame = json::Json::object();
  frame["type"] = std::string(type);
  frame["payload"] = payload;
  std::string why;
  if (auto bytes = sortedBytes(frame)) {
    // The limit is inclusive: 1,048,576 bytes are stored as they are, one more gives a
    // replacement.
    if (bytes->size() <= kMaxTerminalFrameBytes) return TerminalBytes{std::move(*bytes), false};
    why = "result_rejected: terminal frame of " + std::to_string(bytes->size()) + " bytes exceeds " +
          std::to_string(kMaxTerminalFrameBytes);
  } else {
    why = "result_rejected: terminal frame could not be encoded";
  }
  // Built through failed with the same assignment, so the replacement gets its delivery generation
  // by the same rule as an ordinary failure.
  auto replacement = failed(assignment.id, why, toWire(ProviderFailureCode::runnerError), &assignment);
  return TerminalBytes{*sortedBytes(replacement), true};
}

std::optional<std::string> serialize(const json::Json& frame) {
  try {
    return json::dump(frame);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<json::Json> parseMessage(MessageKind kind, std::string_view bytes) {
  if (kind == MessageKind::binary && !isUtf8(bytes)) return std::nullopt;
  try {
    json::Json value = json::parse(bytes);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool isAck(const json::Json& frame) noexcept {
  const std::string* type = stringMember(frame, "type");
  return type != nullptr && *type == "ack";
}

std::optional<Cancel> readCancel(const json::Json& payload) {
  const std::string* id = stringMember(payload, "task_id");
  if (id == nullptr || id->empty()) return std::nullopt;
  return Cancel{*id};
}

std::optional<TerminalAck> readTerminalAck(const json::Json& payload) {
  const std::string* id = stringMember(payload, "task_id");
  const std::string* outcome = stringMember(payload, "outcome");
  if (id == nullptr || outcome == nullptr) return std::nullopt;
  // The const operator[] must not be used on a missing key, so contains is asked first. The string
  // checks above have already established that the payload is an object.
  const json::Json* generation = payload.contains("delivery_generation") ? &payload["delivery_generation"] : nullptr;
  if (generation == nullptr) return std::nullopt;
  try {
    auto value = json::asInt<std::int64_t>(*generation, "delivery_generation");
    if (value < 0) return std::nullopt;
    return TerminalAck{*id, value, *outcome};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Notification> readNotification(const json::Json& payload) {
  const std::string* title = stringMember(payload, "title");
  const std::string* body = stringMember(payload, "body");
  if (title == nullptr || body == nullptr) return std::nullopt;
  return Notification{*title, *body};
}

std::optional<Prefetch> readPrefetch(const json::Json& payload) {
  // Static, so the pattern is compiled once, on the first call.
  static const std::regex kModelId("^[A-Za-z0-9_.-]{1,160}$");
  const std::string* id = stringMember(payload, "model_id");
  if (id == nullptr || !std::regex_match(*id, kModelId)) return std::nullopt;
  return Prefetch{*id};
}

std::optional<TaskAssignment> readAssign(const json::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  try {
    // A decoding error becomes none; this reader adds no range checks, which are in
    // assignmentFault.
    return TaskAssignment::fromJson(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> assignmentFault(const TaskAssignment& assignment) {
  using contracts::isModelScopedID;
  // The character pattern allows dots, so "." and ".." would match it and need their own test.
  if (!isModelScopedID(assignment.id) || assignment.id == "." || assignment.id == "..")
    return "the task id is not a valid task id";
  if (assignment.type.empty() || assignment.type.size() > 160) return "the workload id is empty or too long";
  if (assignment.attempt < 0) return "the attempt is negative";
  if (assignment.deliveryGeneration && *assignment.deliveryGeneration < 0) return "the delivery generation is negative";
  return std::nullopt;
}

std::string loggableTaskId(std::string_view taskId) {
  constexpr std::size_t kShown = 160;
  std::string out;
  // The limit counts input bytes; an escaped byte takes four characters in the output.
  for (std::size_t i = 0; i < taskId.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(taskId[i]);
    // The backslash is escaped too, so a literal \x in the id cannot be mistaken for an escape
    // written here. A newline, 0x0a, becomes \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  if (taskId.size() > kShown) out += "... (" + std::to_string(taskId.size()) + " bytes)";
  return out;
}

}  // namespace tolvane::router_frames
