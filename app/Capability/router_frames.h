// The JSON objects exchanged with the coordinator's router over the link's
// WebSocket: builders for every frame the link sends and readers for every
// frame it receives. Nothing here touches the network; the link owns that.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_assignment.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct AvailabilitySnapshot;
struct CapabilityProfile;
struct LiveTelemetry;
struct RunnerProgress;

namespace router_frames {

// ---- Frames the link sends. Each is {"type", "payload"}; the heartbeat adds
// "availability" and "active_task_ids". A record that fails to encode travels
// as {} so one bad field never silences the frame.
json::Json capability(const CapabilityProfile& profile);
json::Json heartbeat(const LiveTelemetry& telemetry, const AvailabilitySnapshot& availability,
                     const std::vector<std::string>& activeTaskIds);
json::Json assignmentAck(const TaskAssignment& assignment);
json::Json cancelAck(std::string_view taskId);
json::Json assignmentStarted(const TaskAssignment& assignment);
// `partialText` replaces the progress' own text (the throttle decides it).
json::Json progress(const RunnerProgress& progress, const std::optional<std::string>& partialText);
// `result` is the encoded result object; the delivery generation is added or
// removed by the assignment's terminal delivery version.
json::Json complete(json::Json result, const TaskAssignment* assignment);
// The reason is cut to kMaxFailureReasonCharacters code points.
inline constexpr std::size_t kMaxFailureReasonCharacters = 2000;
json::Json failed(std::string_view taskId, std::string_view reason, std::string_view failureCode,
                  const TaskAssignment* assignment);

// The bytes a terminal frame is stored with in the outbox: {"type","payload"}
// with sorted keys. A frame that cannot be encoded, or whose bytes pass
// kMaxTerminalFrameBytes, is replaced by a "failed" frame whose reason starts
// "result_rejected: ", so the task still ends instead of staying in flight.
inline constexpr std::size_t kMaxTerminalFrameBytes = 1'048'576;
struct TerminalBytes {
  std::string bytes;
  bool replaced = false;  // the original outcome was refused
};
TerminalBytes terminalBytes(std::string_view type, const json::Json& payload, const TaskAssignment& assignment);

// Compact text of a frame; none when it cannot be encoded (non-finite number,
// invalid UTF-8), which the caller treats as a failed send.
std::optional<std::string> serialize(const json::Json& frame);

// ---- Frames the link receives.
enum class MessageKind { text, binary };

// The object inside one WebSocket message, or none when the message is binary
// and not UTF-8, or does not parse as a JSON object.
std::optional<json::Json> parseMessage(MessageKind kind, std::string_view bytes);

// The router's unsigned acknowledgement: any object whose "type" is the string "ack".
bool isAck(const json::Json& frame) noexcept;

// Payload readers of verified frames; none when a member is missing or ill-typed.
struct Cancel {
  std::string taskId;
};
struct TerminalAck {
  std::string taskId;
  std::int64_t deliveryGeneration = 0;
  std::string outcome;
};
struct Notification {
  std::string title;
  std::string body;
};
struct Prefetch {
  std::string modelId;
};

std::optional<Cancel> readCancel(const json::Json& payload);
std::optional<TerminalAck> readTerminalAck(const json::Json& payload);
std::optional<Notification> readNotification(const json::Json& payload);
std::optional<Prefetch> readPrefetch(const json::Json& payload);
std::optional<TaskAssignment> readAssign(const json::Json& payload);

// What makes a decoded assignment unfit to be taken at all, checked before it
// is acknowledged; none when it is fit. Its task id names folders, log lines
// and outbox entries, so it must be a task id of the contracts
// (^[A-Za-z0-9_.-]{1,160}$, neither "." nor ".."), its workload id 1 to 160
// bytes, and its delivery generation and attempt 0 or more (the outbox and
// the router's acknowledgements know no other).
std::optional<std::string> assignmentFault(const TaskAssignment& assignment);
// The task id as a log line may show it: printable ASCII only, at most 160
// characters (anything else is escaped or cut).
std::string loggableTaskId(std::string_view taskId);

}  // namespace router_frames
}  // namespace tolvane
