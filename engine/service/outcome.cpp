/*
 * Turns what happened to a request into an Outcome and then into an encoded receipt.
 * refusal_outcome and apply_timing fill in the Outcome; build_receipt copies its fields into a
 * receipt and encodes that. Error texts pass through failure, which bounds their length.
 */
#include "engine/service/outcome.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace nerrin {

wire::Failure failure(std::string code, std::string stage, bool retryable, std::string message) {
  if (message.empty()) message = "unspecified error";
  if (message.size() > 1000) {
    // Steps back over UTF-8 continuation bytes, so the cut does not split a character: if a
    // two-byte one starts at byte 999, n goes from 1000 to 999 and drops it whole.
    std::size_t n = 1000;
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    message.resize(n);
  }
  return wire::Failure{std::move(code), std::move(stage), retryable, std::move(message)};
}

int64_t peak_memory_bytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux reports ru_maxrss in KiB.
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

Outcome refusal_outcome(std::string code, bool retryable, std::string message, std::string backend) {
  Outcome outcome;
  outcome.status = "rejected";
  outcome.finish_reason = "rejected";
  outcome.failure = failure(std::move(code), "not_started", retryable, std::move(message));
  outcome.backend = std::move(backend);
  outcome.plan_id = kAdmissionPlanId;
  return outcome;
}

void apply_timing(Outcome& outcome, const GenerationTiming& timing, double arrival) {
  const auto& times = timing.token_times;
  if (!times.empty()) outcome.metrics.ttft_ms = std::max(0.0, (times.front() - arrival) * 1000);
  if (times.size() >= 2 && timing.decode_seconds > 0) {
    // Five tokens have four gaps: over 2 seconds that is 500 ms a gap and 2 tokens per second.
    // Fewer than two tokens, or no decode time, leave both metrics as they were.
    double n = static_cast<double>(times.size() - 1);
    outcome.metrics.inter_token_latency_ms = timing.decode_seconds * 1000 / n;
    outcome.metrics.decode_tokens_per_second = n / timing.decode_seconds;
  }
}

ReceiptText build_receipt(const std::string& request_id, int64_t terminal_sequence, int64_t completed_at_unix_ms,
                          int64_t prompt_tokens, const Outcome& outcome, bool batched, bool text_emitted) {
  wire::Receipt r;
  r.request_id = request_id;
  r.terminal_sequence = terminal_sequence;
  r.status = outcome.status;
  r.finish_reason = outcome.finish_reason;
  r.completed_at_unix_ms = completed_at_unix_ms;
  r.output_text = outcome.output_text;
  r.failure = outcome.failure;
  r.usage = {prompt_tokens, outcome.completion_tokens, prompt_tokens + outcome.completion_tokens};
  r.metrics = outcome.metrics;
  r.execution.backend = outcome.backend;
  r.execution.route = batched ? "batch_generator" : "direct_single_sequence";
  r.execution.plan_id = outcome.plan_id;
  try {
    std::string text = wire::encode(r);
    return {std::move(r), std::move(text)};
  } catch (const std::exception& e) {
    // The request id, sequence and usage stay; the output text and metrics are dropped. An error
    // from the second encode goes to the caller.
    r.status = "failed";
    r.finish_reason = "error";
    r.output_text.reset();
    r.metrics = wire::Metrics{};
    r.failure = failure("receipt-error", text_emitted ? "partial_output" : "running", false,
                        std::string("could not encode the receipt: ") + e.what());
    std::string text = wire::encode(r);
    return {std::move(r), std::move(text)};
  }
}

}  // namespace nerrin
