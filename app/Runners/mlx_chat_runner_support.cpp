/*
 * Holds the chat runner's sizing rule, its telemetry and its text polling. The recorders turn a
 * worker's response into named phase values, and both pass the idle time through the same clamp so
 * that the metric means the same on either path. The poll loop keeps one cursor as its state: each
 * accepted answer moves it, and the next question starts from it.
 */
#include "app/Runners/mlx_chat_runner_support.h"

#include "app/Security/phase_telemetry.h"
#include "platform/exec/sleep.h"

namespace tolvane {

std::int64_t MLXChatRunnerSupport::batchMaxRows(std::int64_t physicalMemoryBytes) noexcept {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  if (physicalMemoryBytes < 16 * kGiB) return 1;
  if (physicalMemoryBytes < 24 * kGiB) return 2;
  if (physicalMemoryBytes < 48 * kGiB) return 4;
  return 8;
}

std::int64_t MLXChatRunnerSupport::residentIdleMetric(std::optional<std::int64_t> requested) noexcept {
  if (!requested || *requested >= 3600) return 3600;
  return *requested < 0 ? 0 : *requested;
}

void MLXChatRunnerSupport::recordResidency(const exec::TaskContext& context, bool hit,
                                           std::optional<std::int64_t> requestedIdleSeconds) {
  PhaseTelemetry::record(context, "worker_resident_hit", hit ? 1 : 0);
  PhaseTelemetry::record(context, "worker_resident_idle_s", residentIdleMetric(requestedIdleSeconds));
}

void MLXChatRunnerSupport::recordWorkerMetrics(const exec::TaskContext& context, const XPCMLXLLMResponse& response,
                                               std::optional<std::int64_t> requestedIdleSeconds) {
  if (!response.timings) {
    // Without timings this is the one value recorded; the residency and idle metrics are left out
    // rather than guessed.
    if (response.nativeFirstTokenMs) PhaseTelemetry::record(context, "worker_first_token_ms", *response.nativeFirstTokenMs);
    return;
  }
  const XPCMLXLLMTimings& t = *response.timings;
  PhaseTelemetry::record(context, "worker_materialize_ms", t.materializeMs);
  PhaseTelemetry::record(context, "worker_load_ms", t.loadMs);
  PhaseTelemetry::record(context, "worker_first_token_ms", t.firstTokenMs);
  PhaseTelemetry::record(context, "worker_decode_ms", t.decodeMs);
  PhaseTelemetry::record(context, "worker_decode_tokens", t.decodeTokens);
  PhaseTelemetry::record(context, "worker_resident_hit", t.residentHit ? 1 : 0);
  // Absent row counts record nothing, so a reader can tell "not reported" from zero.
  if (t.batchRowsMax) PhaseTelemetry::record(context, "worker_batch_rows_max", *t.batchRowsMax);
  if (t.batchRowsAvgX100) PhaseTelemetry::record(context, "worker_batch_rows_avg_pct", *t.batchRowsAvgX100);
  PhaseTelemetry::record(context, "worker_resident_idle_s", residentIdleMetric(requestedIdleSeconds));
}

// `clock` is held by reference across every suspension, so it must outlive the coroutine; the
// other arguments live in its frame.
asio::awaitable<void> MLXChatRunnerSupport::pollText(AskText ask, TokenStream::Sink sink, exec::Clock& clock,
                                                     exec::CancelToken token, exec::CancelToken replied) {
  std::int64_t cursor = 0;
  const auto take = [&](const std::optional<XPCExecutionText>& answer) {
    // An equal `next` passes: its empty text is not sent and the cursor stays put.
    if (!answer || answer->next < cursor) return;
    if (!answer->text.empty()) sink(answer->text);
    cursor = answer->next;
  };
  while (!token.isCancelled()) {
    asio::awaitable<exec::SleepResult> pause = exec::sleep(clock, kTextPollInterval, token);
    co_await std::move(pause);
    // The sleep's own result is not read; the token decides, so a cancel during the pause asks no
    // further question in the loop.
    if (token.isCancelled()) break;
    asio::awaitable<std::optional<XPCExecutionText>> question = ask(cursor);
    const std::optional<XPCExecutionText> answer = co_await std::move(question);
    // An answer that comes in after the end is dropped; the drain below
    // asks for the same text again.
    if (token.isCancelled()) break;
    take(answer);
  }
  // Plain cancellation ends here; only a cancelled `replied` earns the final question, which is
  // not repeated if it fails.
  if (!replied.isCancelled()) co_return;
  asio::awaitable<std::optional<XPCExecutionText>> last = ask(cursor);
  const std::optional<XPCExecutionText> answer = co_await std::move(last);
  take(answer);
}

}  // namespace tolvane
