/*
 * Inline builders return a minimal start, event and receipt that a test can alter field by field.
 * All three carry the request_id "req-1", so an event and a receipt fit the same stream, and the
 * receipt's output text is the "hi" that a text_delta event carries.
 */
#pragma once

#include <string>

#include "engine/wire/documents.h"

// Small valid records for the wire tests.
namespace nerrin::wire::testing {

inline Start sample_start() {
  Start s;
  s.request_id = "req-1";
  s.task_id = "task-1";
  s.operation = "llm.generate";
  s.runtime_revision = std::string(64, 'a');
  s.created_at_unix_ms = 1000;
  // Sixty seconds after created_at_unix_ms: 61000 - 1000 = 60000 ms.
  s.deadline_unix_ms = 61000;
  s.model = {"tiny", std::string(40, '0'), "sha256:" + std::string(64, 'f'), "base", "q4"};
  s.messages = {{"user", "Hello"}};
  s.sampling.temperature = 1;
  s.sampling.top_p = 0.95;
  s.objective.workload_class = "interactive";
  s.objective.context_tokens = 2048;
  s.objective.max_output_tokens = 16;
  s.memory.max_runtime_memory_bytes = 268435456;
  s.memory.ssd_offload = "disabled";
  s.deployment_mode = "supported";
  return s;
}

inline Event sample_event(int64_t sequence, const std::string& kind) {
  Event e;
  e.request_id = "req-1";
  e.sequence = sequence;
  e.kind = kind;
  e.emitted_at_unix_ms = 5;
  // Only text_delta gets its payload here; for a kind such as progress the caller must set the
  // required field before encode accepts the event.
  if (kind == "text_delta") {
    e.text_delta = "hi";
    e.generated_tokens_delta = 1;
  }
  return e;
}

inline Receipt sample_receipt(int64_t terminal_sequence) {
  Receipt r;
  r.request_id = "req-1";
  r.terminal_sequence = terminal_sequence;
  r.status = "completed";
  r.finish_reason = "stop";
  r.completed_at_unix_ms = 9;
  r.output_text = "hi";
  r.usage = {1, 2, 3};
  r.execution.backend = "cpu";
  r.execution.route = "batch_generator";
  r.execution.plan_id = "plan-1";
  return r;
}

}  // namespace nerrin::wire::testing
