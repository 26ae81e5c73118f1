#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON contract, version 1, between the engine's request service and its
// host: start and control documents go to the service, events and receipts
// come back.
namespace nerrin::wire {

enum class MessageType : int32_t { Start = 0, Control = 1, Event = 2, Receipt = 3 };

inline constexpr std::size_t kLargestMessageBytes = 2097152;

// "start", "control", "event" or "receipt".
const char* name(MessageType type);
// The encoded byte limit of a document of that type.
std::size_t byte_limit(MessageType type);

struct Model {
  std::string id;
  std::string revision;
  std::string artifact_digest;
  std::string adapter_id;
  std::string quantization;
};

struct Message {
  std::string role;
  std::string content;
};

struct Sampling {
  double temperature = 0.0;
  double top_p = 1.0;
  std::optional<int64_t> seed;
  std::vector<std::string> stop;
};

struct Objective {
  std::string workload_class;
  int64_t context_tokens = 0;
  int64_t max_output_tokens = 0;
  int64_t batch_size = 1;
  std::optional<double> target_ttft_ms;
  std::optional<double> min_decode_tokens_per_second;
};

struct Memory {
  int64_t max_runtime_memory_bytes = 0;
  std::optional<int64_t> max_resident_weight_bytes;
  std::string ssd_offload;
};

// Always rgb8: three bytes per pixel.
struct ImageDescriptor {
  int32_t width = 0;
  int32_t height = 0;
  int64_t byte_length = 0;
};

// A start's list of images: at most this many, their bytes together at most this much.
inline constexpr std::size_t kMaxStartImages = 16;
inline constexpr int64_t kMaxStartImageBytes = 67108864;

struct Start {
  std::string request_id;
  std::string task_id;
  std::string operation;
  std::string runtime_revision;
  int64_t created_at_unix_ms = 0;
  int64_t deadline_unix_ms = 0;
  Model model;
  std::vector<Message> messages;
  Sampling sampling;
  Objective objective;
  Memory memory;
  std::string deployment_mode;
  // One image ("image"), or the list form ("images", in prompt order); never both.
  std::optional<ImageDescriptor> image;
  std::vector<ImageDescriptor> images;
};

struct Control {
  std::string control_id;
  std::string action;
  std::optional<std::string> target_request_id;
  int64_t issued_at_unix_ms = 0;
};

struct Event {
  std::string request_id;
  int64_t sequence = 0;
  std::string kind;
  int64_t emitted_at_unix_ms = 0;
  std::optional<double> progress;
  std::optional<std::string> text_delta;
  std::optional<int64_t> generated_tokens_delta;
  std::optional<int64_t> queue_position;
  std::optional<int64_t> queue_depth;
  std::optional<std::string> message;
};

// Bits over the optional event fields, and which of them each kind allows
// and requires.
enum EventField : uint32_t {
  kProgressField = 1,
  kTextDeltaField = 2,
  kGeneratedTokensDeltaField = 4,
  kQueuePositionField = 8,
  kQueueDepthField = 16,
  kMessageField = 32,
};

struct EventKind {
  const char* name;
  uint32_t allowed;
  uint32_t required;
};

inline constexpr EventKind kEventKinds[] = {
    {"accepted", kMessageField, 0},
    {"progress", kProgressField | kMessageField, kProgressField},
    {"text_delta", kTextDeltaField | kGeneratedTokensDeltaField, kTextDeltaField | kGeneratedTokensDeltaField},
    {"queue_state", kQueuePositionField | kQueueDepthField | kMessageField, kQueuePositionField | kQueueDepthField},
    {"warning", kMessageField, kMessageField},
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

struct Metrics {
  double queue_ms = 0;
  std::optional<double> ttft_ms;
  std::optional<double> inter_token_latency_ms;
  std::optional<double> decode_tokens_per_second;
  int64_t peak_memory_bytes = 0;
  int64_t maximum_batch_size = 1;
};

struct Execution {
  std::string backend;
  std::string route;
  std::string plan_id;
  std::vector<std::string> evidence_ids;
  bool fallback_used = false;
  std::optional<std::string> fallback_reason;
};

struct Failure {
  std::string code;
  std::string stage;
  bool retryable = false;
  std::string message;
};

struct Receipt {
  std::string request_id;
  int64_t terminal_sequence = 0;
  std::string status;
  std::string finish_reason;
  int64_t completed_at_unix_ms = 0;
  std::optional<std::string> output_text;
  Usage usage;
  Metrics metrics;
  Execution execution;
  std::optional<Failure> failure;
};

// Compact canonical text of each document, checked with the reader before it
// is returned; a record that breaks the contract throws ContractError.
std::string encode(const Start& start);
std::string encode(const Control& control);
std::string encode(const Event& event);
std::string encode(const Receipt& receipt);

}  // namespace nerrin::wire
