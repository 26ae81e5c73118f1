#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/model_api/model.h"
#include "engine/wire/documents.h"

namespace nerrin {

// The terminal values of one request, from which its receipt is built.
struct Outcome {
  std::string status;
  std::string finish_reason;
  std::optional<wire::Failure> failure;
  std::optional<std::string> output_text;
  int64_t completion_tokens = 0;
  wire::Metrics metrics;
  std::string backend;
  std::string plan_id;
};

inline constexpr const char* kAdmissionPlanId = "nerrin-admission-v1";

// A failure record whose message fits the wire bound: empty becomes
// "unspecified error", longer than 1,000 bytes is cut at a character boundary.
wire::Failure failure(std::string code, std::string stage, bool retryable, std::string message);

// The process's peak resident set size in bytes (Linux reports KiB).
int64_t peak_memory_bytes();

// A refused request: rejected before it started.
Outcome refusal_outcome(std::string code, bool retryable, std::string message, std::string backend);

// Sets ttft, inter-token latency and decode speed from the token times
// (steady-clock seconds) relative to the request's arrival.
void apply_timing(Outcome& outcome, const GenerationTiming& timing, double arrival);

struct ReceiptText {
  wire::Receipt receipt;
  std::string text;
};

// Builds and encodes the receipt. When the outcome cannot be encoded, the
// receipt is rewritten as a "receipt-error" failure that always can be.
ReceiptText build_receipt(const std::string& request_id, int64_t terminal_sequence, int64_t completed_at_unix_ms,
                          int64_t prompt_tokens, const Outcome& outcome, bool batched, bool text_emitted);

}  // namespace nerrin
